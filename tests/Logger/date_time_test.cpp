/*
 * Checks the conversion of a TDateTime, a day count whose fraction is the time of day, to
 * formatted text and to calendar fields, mostly with fixed values whose results are known.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nuv/platform/rtl/DateTime.h>
#include <nuv/platform/rtl/SysUtils.h>

using namespace nuv;

TEST(DateTimeTest, FormatLetters) {
  const TDateTime dt = EncodeDateTime(2024, 2, 29, 14, 3, 7, 42);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hh:nn:ss:zzz", "14:03:07:042"},
      {"yyyy-mm-dd", "2024-02-29"},
      {"yy/m/d h:n:s.z", "24/2/29 14:3:7.42"},
      {"HH:NN", "14:03"},
      {"'at' hh \"o'clock\"", "at 14 o'clock"},
      {"dd.mm.yyyy, x", "29.02.2024, x"},
      {"", ""},
  };
  for (const auto& [format, text] : cases) EXPECT_EQ(FormatDateTime(format, dt), text) << format;
}

TEST(DateTimeTest, DecodeAndDurations) {
  const TDateTimeParts epoch = DecodeDateTime(0.0);
  EXPECT_EQ(epoch.Year, 1899);
  EXPECT_EQ(epoch.Month, 12);
  EXPECT_EQ(epoch.Day, 30);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", 25569.0), "1970-01-01 00:00:00.000");
  // Rounded to the millisecond, carrying into the next day.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", 45000.0 - 1e-10), "2023-03-15 00:00:00.000");
  // A duration of a day or more shows only its time-of-day part.
  EXPECT_EQ(FormatDateTime("hh:nn:ss", 1.5), "12:00:00");
  // 75 seconds divided by the 86400 seconds of a day gives the fraction that reads back as one
  // minute and fifteen seconds.
  EXPECT_EQ(FormatDateTime("hh:nn:ss", 75.0 / 86400.0), "00:01:15");

  // The clock differs on each run, so only loose bounds can be checked.
  const TDateTimeParts now = DecodeDateTime(Now());
  EXPECT_GE(now.Year, 2024);
  EXPECT_LT(now.Hour, 24);
}
