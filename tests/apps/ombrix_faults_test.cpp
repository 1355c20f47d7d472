// Ombrix's simulated readings and garbage as functions: what a process test cannot wait
// for (an hour of drift) or sample often enough (every kind of garbage).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "Ombrix/OmbrixFaults.h"
#include "sensor/SensorRecord.h"
#include "sensor/SensorReply.h"

namespace nuv {
namespace {

TEST(OmbrixDrift, EachProbeWandersADegreeOrTwoOverMinutesSmoothlyAndOnItsOwnCurve) {
  std::set<long> starts;
  for (int probe = 0; probe < OmbrixMaxProbes; ++probe) {
    SCOPED_TRACE(probe);
    double low = 1e9, high = -1e9, steepest = 0;
    for (double t = 0; t < 3600; t += 0.5) {
      const double d = OmbrixDrift(probe, t);
      low = std::min(low, d);
      high = std::max(high, d);
      steepest = std::max(steepest, std::abs(OmbrixDrift(probe, t + 1) - d));
    }
    EXPECT_GE(low, -1.4);
    EXPECT_LE(high, 1.4);
    EXPECT_GE(high - low, 1.5);
    EXPECT_LT(steepest, 0.07) << "degrees in a second";
    starts.insert(std::lround(OmbrixDrift(probe, 60) * 1000));
  }
  EXPECT_EQ(starts.size(), static_cast<std::size_t>(OmbrixMaxProbes));
}

TEST(OmbrixGarbage, NoFramingFindsARecordInIt) {
  std::minstd_rand rng(1);
  std::set<std::size_t> lengths;
  for (int i = 0; i < 2000; ++i) {
    const std::string g = OmbrixGarbage(rng);
    lengths.insert(g.size());
    ASSERT_EQ(g.find('\xBB'), std::string::npos);
    ASSERT_EQ(g.find('\xFF'), g.size() - 1);
    std::uint8_t count = 0;
    // Framed by the count byte, and framed as a line ending in 0xFF.
    ASSERT_FALSE(JudgeReply(g, false) == rvReady &&
                 CheckRecord(g, TRecordForm::rfWithTerminator, count) == rcOk);
    ASSERT_NE(CheckRecord(g.substr(0, g.size() - 1), TRecordForm::rfWithoutTerminator, count), rcOk);
  }
  EXPECT_EQ(lengths.size(), 16u);
}

}  // namespace
}  // namespace nuv
