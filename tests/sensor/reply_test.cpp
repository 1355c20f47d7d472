#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/SensorRecord.h"
#include "sensor/SensorReply.h"

namespace nuv {
namespace {

std::string Rec(std::initializer_list<int> bytes) {
  std::string s;
  for (const int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(JudgeReply, FramesByTheCountByte) {
  const std::string sim = Rec({0xBB, 0x82, 0x03, 0x01, 0x01, 0x01, 0xFE, 0x01, 0x05, 0xFF});
  struct {
    const char* what;
    std::string bytes;
    bool timedOut;
    TReplyVerdict verdict;
  } cases[] = {
      {"nothing yet", "", false, rvWait},
      {"two bytes", sim.substr(0, 2), false, rvWait},
      {"count seen, readings missing", sim.substr(0, 3), false, rvWait},
      {"one byte short", sim.substr(0, 9), false, rvWait},
      {"whole record", sim, false, rvReady},
      {"whole record, 0x00 bytes inside", Rec({0xBB, 0x82, 0x01, 0x00, 0x00, 0xFF}), false, rvReady},
      {"count 0xFF", Rec({0xBB, 0x82, 0xFF}), false, rvImpossible},
      {"no terminator", Rec({0xBB, 0x82, 0x01, 0x01, 0x68, 0x00}), false, rvImpossible},
      {"a byte beyond", sim + "\x01", false, rvImpossible},
      {"whole record after the time-out", sim, true, rvImpossible},
      {"nothing, timed out", "", true, rvImpossible},
      // Markers are the check's business, not the framing's.
      {"bad markers, right length", Rec({0x00, 0x00, 0x01, 0x01, 0x68, 0xFF}), false, rvReady},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeReply(c.bytes, c.timedOut), c.verdict) << c.what;
}

TEST(DecodeReadings, HundredthsInThirtyTwoBits) {
  // 257 and 510 sixteenths, 0, +-1 sixteenth, the 16-bit hundredths limit and past it,
  // and both ends of the 16-bit readings.
  const std::string rec = Rec({0xBB, 0x82, 0x09, 0x01, 0x01, 0x01, 0xFE, 0x00, 0x00, 0x00, 0x01,
                               0xFF, 0xFF, 0x14, 0x7A, 0x14, 0x7B, 0x7F, 0xFF, 0x80, 0x00, 0xFF});
  EXPECT_EQ(DecodeReadings(rec, 9),
            (std::vector<std::int32_t>{1606, 3187, 0, 6, -6, 32762, 32768, 204793, -204800}));
  // A record cut short yields only the readings it holds.
  EXPECT_EQ(DecodeReadings(rec.substr(0, 8), 9), (std::vector<std::int32_t>{1606, 3187}));
  // The text form prints the same values.
  EXPECT_EQ(RecordToText(rec, 9),
            "G:09 +016.06 +031.87 +000.00 +000.06 -000.06 +327.62 +327.68 +2047.93 -2048.00");
}

}  // namespace
}  // namespace nuv
