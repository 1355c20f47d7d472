/*
 * Turns a received sensor reply into log lines. ShowRecord runs CheckRecord first and passes the
 * count it yields on to RecordToText when the code is rcOk. Any other code becomes a "B:" line,
 * whose own text is then dumped in hexadecimal. Nothing is kept between calls; the lines leave
 * through the sink the caller supplies.
 */
#include "sensor/SensorRecord.h"

#include <cstdio>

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
    // Each byte goes through an unsigned type first, since a signed char of 0x98 would spread ones
    // over the high byte. 0xFE 0x98 gives 0xFE98, which is -360 as a signed value.
    const auto raw = static_cast<std::uint16_t>((static_cast<std::uint8_t>(record[at]) << 8) |
                                                static_cast<std::uint8_t>(record[at + 1]));
    const auto d = static_cast<std::int16_t>(raw);
    // m * 6.25 with the quarter truncated. Held in 32 bits: magnitudes above 5242 would
    // not fit in 16, and -32768 has no 16-bit magnitude at all.
    const std::int32_t m = d < 0 ? -static_cast<std::int32_t>(d) : d;
    // Hundredths of a degree: 360 gives 90 + 2160 = 2250, printed as 022.50; 1 gives 0 + 6,
    // printed as 000.06.
    const std::int32_t c = m / 4 + 6 * m;
    std::snprintf(piece, sizeof piece, " %c%03d.%02d", d < 0 ? '-' : '+', c / 100, c % 100);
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

void ShowRecord(std::string_view record, TRecordForm form, const TLineSink& addLine) {
  std::uint8_t count = 0;
  const std::uint8_t code = CheckRecord(record, form, count);
  const std::string line = code == rcOk ? RecordToText(record, count)
                                        : "B:One or more errors seen in record. One was error ID " +
                                              std::to_string(code);
  addLine(line);
  // The first letter tells the two kinds of line apart, as RecordToText starts its text with "G".
  // The joined string lives until DumpHex returns, so the view of it stays valid.
  if (line[0] == 'B') DumpHex("D:" + line, addLine);
}

}  // namespace nuv
