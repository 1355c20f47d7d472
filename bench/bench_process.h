// Shared by the benchmarks that run a server and its load in processes of their own:
// pinning, forking, and a process's processor time.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

namespace nuv::bench {

// The processors this process may use, the last first.
inline std::vector<int> CpusFromLast() {
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  return cpus;
}

// The processor of the given rank from the end of the set this process may use; -1 when
// the set is smaller.
inline int CpuOfRank(int rank) {
  const std::vector<int> cpus = CpusFromLast();
  return static_cast<int>(cpus.size()) > rank ? cpus[static_cast<std::size_t>(rank)] : -1;
}

// Every processor of this process's set but the first `skip` from the end.
inline std::vector<int> CpusAfterRank(int skip) {
  std::vector<int> cpus = CpusFromLast();
  cpus.erase(cpus.begin(), cpus.begin() + std::min<std::ptrdiff_t>(skip, static_cast<std::ptrdiff_t>(cpus.size())));
  return cpus;
}

// Pins the calling process (every thread it starts later too) to the given processors.
inline void PinProcess(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus)
    if (c >= 0) CPU_SET(c, &set);
  if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

// The process's processor time, every thread, user and system, in ms; -1 when unknown.
inline double ProcessCpuMs(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs child in a process of its own, which ends when it returns.
inline pid_t Fork(const std::function<void()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    child();
    std::fflush(stdout);
    _exit(0);
  }
  return pid;
}

}  // namespace nuv::bench
