/*
 * Checks how a sensor reply is validated and turned into text lines. Records are written as hex
 * text and converted to bytes; each table case then goes through CheckRecord for its code and
 * count, and through ShowRecord for the lines it emits. The expected dump of a bad record is built
 * with DumpHex itself, so separate tests pin that format with literal text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/SensorRecord.h"

namespace nuv {
namespace {

// "BB 82 03" -> the bytes.
std::string Bytes(const std::string& hex) {
  // Expects two digits per byte; spaces are skipped and empty text gives an empty record.
  // std::stoi throws on text that is not hex, which fails the test.
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

std::vector<std::string> Show(const std::string& record, TRecordForm form) {
  std::vector<std::string> lines;
  ShowRecord(record, form, [&](const std::string& l) { lines.push_back(l); });
  return lines;
}

constexpr auto kWith = TRecordForm::rfWithTerminator;
constexpr auto kWithout = TRecordForm::rfWithoutTerminator;

// Code 0 means the record is accepted. For codes 1 to 3 the count is 0xFF; for code 4, a wrong
// length, it is the record's own count byte. line is null unless the code is 0.
struct TRecordCase {
  const char* what;
  const char* hex;
  TRecordForm form;
  int code;
  int count;
  const char* line;  // the first line ShowRecord adds
};

// A reading is a signed 16-bit value, high byte first, in sixteenths, cut to two decimals: 01 FE
// is 510, 510 / 16 = 31.875, shown as +031.87. The length must be 3 + 2 * count, plus 1 with the
// terminator, so count 3 takes 10 or 9 bytes. 14 7A gives 32762 hundredths, which still fits 16
// bits; 14 7B gives 32768, which does not. Cases with two faults fix the order of the checks: a
// bad marker is reported before a wrong length.
const TRecordCase kCases[] = {
    {"simulator, counter 5", "BB 82 03 01 01 01 FE 01 05 FF", kWith, 0, 3,
     "G:03 +016.06 +031.87 +016.31"},
    {"simulator, line end taken off", "BB 82 03 01 01 01 FE 01 05", kWithout, 0, 3,
     "G:03 +016.06 +031.87 +016.31"},
    {"terminator still on the line", "BB 82 03 01 01 01 FE 01 05 FF", kWithout, 4, 3, nullptr},
    {"one reading", "BB 82 01 01 68 FF", kWith, 0, 1, "G:01 +022.50"},
    {"negative and zero", "BB 82 02 FF F0 00 00 FF", kWith, 0, 2, "G:02 -001.00 +000.00"},
    {"smallest steps", "BB 82 02 00 01 FF FF FF", kWith, 0, 2, "G:02 +000.06 -000.06"},
    {"largest 16-bit hundredths", "BB 82 02 14 7A EB 86 FF", kWith, 0, 2, "G:02 +327.62 -327.62"},
    {"hundredths beyond 16 bits", "BB 82 02 7F FF 80 00 FF", kWith, 0, 2, "G:02 +2047.93 -2048.00"},
    {"just beyond 16 bits", "BB 82 01 14 7B FF", kWith, 0, 1, "G:01 +327.68"},
    {"count 9", "BB 82 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF", kWith, 0, 9,
     "G:09 +000.00 +000.00 +000.00 +000.00 +000.00 +000.00 +000.00 +000.00 +000.00"},
    {"count 10", "BB 82 0A 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10 FF", kWith,
     0, 10, "G:10 +001.00 +001.00 +001.00 +001.00 +001.00 +001.00 +001.00 +001.00 +001.00 +001.00"},
    {"four bytes", "BB 82 00 FF", kWith, 1, 0xFF, nullptr},
    {"count 0 always too short", "BB 82 00 FF", kWithout, 1, 0xFF, nullptr},
    {"empty", "", kWith, 1, 0xFF, nullptr},
    {"bad first marker, also too long", "BC 82 01 01 68 FF 00 00", kWith, 2, 0xFF, nullptr},
    {"bad second marker", "BB 83 01 01 68 FF", kWith, 3, 0xFF, nullptr},
    {"first piece of a split reply", "BB 82 03 01 01", kWith, 4, 3, nullptr},
    {"bytes beyond the record", "BB 82 01 01 68 FF 00", kWith, 4, 1, nullptr},
};

TEST(SensorRecord, CheckAndShowTable) {
  for (const TRecordCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string record = Bytes(c.hex);
    // Starts at 0, so an expected 0xFF shows that CheckRecord wrote it.
    std::uint8_t count = 0;
    EXPECT_EQ(CheckRecord(record, c.form, count), c.code);
    EXPECT_EQ(count, c.count);

    const std::vector<std::string> lines = Show(record, c.form);
    if (c.code == 0) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    } else {
      const std::string bad =
          "B:One or more errors seen in record. One was error ID " + std::to_string(c.code);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], bad);
      std::string dump;
      // The dump covers the text of the error line with "D:" in front, not the bytes of the
      // record.
      DumpHex("D:" + bad, [&](const std::string& l) { dump = l; });
      EXPECT_EQ(lines[1], dump);
    }
  }
}

TEST(SensorRecord, DumpLineOfCode4) {
  const auto lines = Show(Bytes("BB 82 03 01 01"), kWith);
  ASSERT_EQ(lines.size(), 2u);
  // These bytes spell "D:B:One ", and the tail below spells "ID 4"; each byte, the last included,
  // is followed by a space.
  EXPECT_EQ(lines[1].rfind("44 3A 42 3A 4F 6E 65 20", 0), 0u);
  const std::string tail = "49 44 20 34 ";
  EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail);
  // Three characters per byte of "D:" + the "B:" line.
  EXPECT_EQ(lines[1].size(), 3 * (2 + lines[0].size()));
}

TEST(SensorRecord, DumpHexOfAllByteKinds) {
  std::string line;
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string at once.
  DumpHex(std::string("\x00\x0F\xA0\xFF", 4), [&](const std::string& l) { line = l; });
  EXPECT_EQ(line, "00 0F A0 FF ");
  // line still holds the previous dump, so finding it empty proves the callback ran with an empty
  // line.
  DumpHex("", [&](const std::string& l) { line = l; });
  EXPECT_EQ(line, "");
}

TEST(SensorRecord, DecodesOnlyTheBytesThatAreThere) {
  // A count larger than the bytes given: no reading is made up or read past the end.
  EXPECT_EQ(RecordToText(Bytes("BB 82 03 01 68"), 3), "G:03 +022.50");
  // C8 is 200 and no reading follows, so only the count is shown; two digits are its minimum
  // width, not a limit.
  EXPECT_EQ(RecordToText(Bytes("BB 82 C8"), 200), "G:200");
}

TEST(SensorRecord, QueryIsTheTwoMarkerBytes) {
  // The query equals the two markers that open a valid record.
  EXPECT_EQ(std::string(SensorQuery), Bytes("BB 82"));
}

}  // namespace
}  // namespace nuv
