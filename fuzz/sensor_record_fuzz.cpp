// The sensor record's check and text form on arbitrary bytes.
//
// Input: one settings byte (bit 0: the form the record was framed in; bit 1: give
// RecordToText the byte's upper bits as the count instead of the checked one, as a
// caller that skipped the check would), then the record.
//
// Checked: CheckRecord's code and count agree with the rules in its header; the "G:"
// line reads back to the count and to each reading's value, and never takes a reading
// from beyond the record; ShowRecord adds exactly the G: line of a good record, or the
// B: line and its hexadecimal dump for a bad one.
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "sensor/SensorRecord.h"

using namespace nuv;

namespace {

// The code the header's rules give, checked in their order.
std::uint8_t ExpectedCode(std::string_view r, TRecordForm form) {
  if (r.size() < 5) return rcTooShort;
  if (static_cast<std::uint8_t>(r[0]) != 0xBB) return rcBadFirstMarker;
  if (static_cast<std::uint8_t>(r[1]) != 0x82) return rcBadSecondMarker;
  const std::size_t n = static_cast<std::uint8_t>(r[2]);
  return r.size() == n * 2 + (form == TRecordForm::rfWithTerminator ? 4 : 3) ? rcOk : rcBadLength;
}

// The digits at text[at], at least `least` of them, as a number; at moves past them.
long Digits(const std::string& text, std::size_t& at, std::size_t least) {
  const std::size_t from = at;
  long v = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') v = v * 10 + (text[at++] - '0');
  NUV_FUZZ_CHECK(at - from >= least);
  return v;
}

// Reads the G: line back: the count (two digits at least), then per reading a blank, the
// sign and the value with three digits at least before the point and two after it.
void CheckText(const std::string& text, std::string_view record, unsigned count) {
  NUV_FUZZ_CHECK(text.compare(0, 2, "G:") == 0);
  std::size_t at = 2;
  NUV_FUZZ_CHECK(Digits(text, at, 2) == count);
  std::size_t i = 0;
  for (; at < text.size(); ++i) {
    NUV_FUZZ_CHECK(text[at] == ' ' && at + 1 < text.size());
    const char sign = text[at + 1];
    NUV_FUZZ_CHECK(sign == '+' || sign == '-');
    at += 2;
    const long whole = Digits(text, at, 3);
    NUV_FUZZ_CHECK(at < text.size() && text[at] == '.');
    ++at;
    const std::size_t fractionAt = at;
    const long hundredths = Digits(text, at, 2);
    NUV_FUZZ_CHECK(at - fractionAt == 2);
    // Only readings the record holds, and no more than the count.
    NUV_FUZZ_CHECK(i < count && 4 + 2 * i < record.size());
    const auto raw = static_cast<std::int16_t>(static_cast<std::uint8_t>(record[3 + 2 * i]) << 8 |
                                               static_cast<std::uint8_t>(record[4 + 2 * i]));
    // Sixteenths of a degree in hundredths, the rest cut off.
    const long magnitude = raw < 0 ? -long{raw} : long{raw};
    NUV_FUZZ_CHECK(whole * 100 + hundredths == magnitude * 100 / 16);
    NUV_FUZZ_CHECK((sign == '-') == (raw < 0));
  }
  // Every reading the record holds up to the count is shown.
  const std::size_t held = record.size() >= 5 ? (record.size() - 3) / 2 : 0;
  NUV_FUZZ_CHECK(i == std::min<std::size_t>(count, held));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::TFuzzInput in(data, size);
  const std::uint8_t settings = in.Byte();
  const std::string_view record = in.Rest();
  const auto form = settings & 1 ? TRecordForm::rfWithoutTerminator : TRecordForm::rfWithTerminator;

  std::uint8_t count = 0;
  const std::uint8_t code = CheckRecord(record, form, count);
  NUV_FUZZ_CHECK(code == ExpectedCode(record, form));
  NUV_FUZZ_CHECK(count == (code == rcOk || code == rcBadLength ? static_cast<std::uint8_t>(record[2]) : 0xFF));

  const std::uint8_t shown = settings & 2 ? static_cast<std::uint8_t>(settings >> 2) : count;
  if (code == rcOk || settings & 2) CheckText(RecordToText(record, shown), record, shown);

  std::vector<std::string> lines;
  ShowRecord(record, form, [&](const std::string& l) { lines.push_back(l); });
  if (code == rcOk) {
    NUV_FUZZ_CHECK(lines.size() == 1 && lines[0] == RecordToText(record, count));
  } else {
    const std::string bad = "B:One or more errors seen in record. One was error ID " + std::to_string(code);
    NUV_FUZZ_CHECK(lines.size() == 2 && lines[0] == bad);
    // "D:" and the B: line, each byte as two hexadecimal digits and a blank.
    const std::string dumped = "D:" + bad;
    NUV_FUZZ_CHECK(lines[1].size() == dumped.size() * 3);
    for (std::size_t k = 0; k < dumped.size(); ++k) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned>(static_cast<std::uint8_t>(dumped[k])));
      NUV_FUZZ_CHECK(lines[1].compare(k * 3, 3, hex) == 0);
    }
  }
  return 0;
}
