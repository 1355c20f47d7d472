// The memory a process holds, for tests that check it stays flat under a flood.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace nuv::test {

// Resident memory of a process in KiB, -1 when it cannot be read (the process is gone).
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

}  // namespace nuv::test
