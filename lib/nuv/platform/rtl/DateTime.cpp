#include <nuv/platform/rtl/DateTime.h>

#include <cctype>
#include <cmath>
#include <cstdint>

namespace nuv {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = 25569;

// Civil date of a day count from 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(std::int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string Padded(int value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

}  // namespace

TDateTimeParts DecodeDateTime(TDateTime dt) {
  double days = std::floor(dt);
  std::int64_t ms = std::llround((dt - days) * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += 1;
  }
  TDateTimeParts p;
  CivilFromDays(static_cast<std::int64_t>(days) - kUnixEpochDays, &p.Year, &p.Month, &p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.MilliSecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int milliSecond) {
  const std::int64_t days = DaysFromCivil(year, month, day) + kUnixEpochDays;
  const std::int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + milliSecond;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

std::string FormatDateTime(const std::string& format, TDateTime dt) {
  const TDateTimeParts p = DecodeDateTime(dt);
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '\'' || c == '"') {
      const std::size_t end = format.find(c, i + 1);
      const std::size_t stop = end == std::string::npos ? format.size() : end;
      out.append(format, i + 1, stop - i - 1);
      i = stop + 1;
      continue;
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t run = 1;
    while (i + run < format.size() &&
           std::tolower(static_cast<unsigned char>(format[i + run])) == lower)
      ++run;
    const int wide = run >= 2 ? 2 : 1;
    switch (lower) {
      case 'y':
        out += run >= 3 ? Padded(p.Year, 4) : Padded(p.Year % 100, 2);
        break;
      case 'm': out += Padded(p.Month, wide); break;
      case 'd': out += Padded(p.Day, wide); break;
      case 'h': out += Padded(p.Hour, wide); break;
      case 'n': out += Padded(p.Minute, wide); break;
      case 's': out += Padded(p.Second, wide); break;
      case 'z': out += Padded(p.MilliSecond, run >= 3 ? 3 : 1); break;
      default: out.append(format, i, run); break;
    }
    i += run;
  }
  return out;
}

}  // namespace nuv
