// The CPU time a process has used so far, for tests that check a process stays idle.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace nuv::test {

// User plus system time in clock ticks (sysconf(_SC_CLK_TCK) a second), or -1.
inline long ProcessCpuTicks(pid_t pid) {
  char buf[1024];
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
  if (fd >= 0) ::close(fd);
  if (n <= 0) return -1;
  const std::string s(buf, static_cast<std::size_t>(n));
  // The fields after the name in parentheses start with the state (field 3); utime and
  // stime are fields 14 and 15.
  std::size_t at = s.rfind(')') + 2;
  for (int field = 3; field < 14; ++field) at = s.find(' ', at) + 1;
  std::size_t used = 0;
  const long utime = std::stol(s.substr(at), &used);
  return utime + std::stol(s.substr(at + used));
}

// The share of one core the process used between two readings taken `seconds` apart.
inline double CoreShare(long ticksBefore, long ticksAfter, double seconds) {
  return static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
         seconds;
}

}  // namespace nuv::test
