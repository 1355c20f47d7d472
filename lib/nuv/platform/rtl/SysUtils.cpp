#include <nuv/platform/rtl/SysUtils.h>

#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace nuv {

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

std::string SysErrorMessage(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}

double Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  // Days from 1899-12-30 to 1970-01-01.
  constexpr double kUnixEpoch = 25569.0;
  const double utcDays = static_cast<double>(secs) / 86400.0 + kUnixEpoch;
  const double offsetDays = static_cast<double>(local.tm_gmtoff) / 86400.0;
  return utcDays + offsetDays + static_cast<double>(tv.tv_usec) / 86400e6;
}

}  // namespace nuv
