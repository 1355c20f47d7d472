#include "sensor/SensorRecord.h"

#include <cstdio>
#include <cstdlib>

#include "sensor/SensorReply.h"

namespace nuv {

std::uint8_t CheckRecord(std::string_view record, TRecordForm form, std::uint8_t& count) {
  // Set before the tests, so each early return leaves 0xFF. A record may also carry 255 as its
  // real count, so only the returned code tells the two apart.
  count = 0xFF;
  if (record.size() < 5) return rcTooShort;
  if (static_cast<std::uint8_t>(record[0]) != 0xBB) return rcBadFirstMarker;
  if (static_cast<std::uint8_t>(record[1]) != 0x82) return rcBadSecondMarker;
  count = static_cast<std::uint8_t>(record[2]);
  // A count of 2 needs 8 bytes with the terminator and 7 without. The sum is made in unsigned int,
  // so a count of 255 gives 514 and does not wrap at 8 bits.
  const std::size_t expected = count * 2u + (form == TRecordForm::rfWithTerminator ? 4u : 3u);
  return record.size() == expected ? rcOk : rcBadLength;
}

std::string RecordToText(std::string_view record, std::uint8_t count) {
  char piece[24];
  std::snprintf(piece, sizeof piece, "G:%02u", static_cast<unsigned>(count));
  std::string line = piece;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 3 + 2 * i;
    if (at + 1 >= record.size()) break;  // never read past a record that was not checked
    const std::int32_t c = DecodeReading(record, i);
    std::snprintf(piece, sizeof piece, " %c%03d.%02d", c < 0 ? '-' : '+', std::abs(c) / 100,
                  std::abs(c) % 100);
    line += piece;
  }
  return line;
}

void DumpHex(std::string_view bytes, const TLineSink& addLine) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    line += kDigits[b >> 4];
    line += kDigits[b & 0x0F];
    line += ' ';
  }
  addLine(line);
}

bool ShowRecord(std::string_view record, TRecordForm form, const TLineSink& addLine) {
  std::uint8_t count = 0;
  const std::uint8_t code = CheckRecord(record, form, count);
  const std::string line = code == rcOk ? RecordToText(record, count)
                                        : "B:One or more errors seen in record. One was error ID " +
                                              std::to_string(code);
  addLine(line);
  if (line[0] == 'B') DumpHex("D:" + line, addLine);
  return code == rcOk;
}

}  // namespace nuv
