/// @file
/// Date-times as days since 1899-12-30 with the time of day as the fraction (what Now()
/// returns), their parts, and their formatting.
#pragma once

#include <string>

#include <nuv/platform/rtl/Types.h>

namespace nuv {

using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

/// Rounded to the millisecond. Negative values (before 1899-12-30) count their time of
/// day forwards from midnight like positive ones.
TDateTimeParts DecodeDateTime(TDateTime dt);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int milliSecond);

/// Formats dt. Letters, case-blind: yyyy or yy year, mm or m month, dd or d day, hh or h
/// hour of the 24-hour clock, nn or n minute, ss or s second, zzz or z millisecond
/// (doubled or tripled letters are zero-padded). Text in '...' or "..." is copied without
/// its quotes; every other character is copied as it is.
std::string FormatDateTime(const std::string& format, TDateTime dt);

}  // namespace nuv
