// Starts a peer program for a test: in a process group of its own (so that stopping the
// group also ends its helpers), its standard output and error appended to a log file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nuv::test {

// Runs args[0] (a path) with args; stdinFd (unless -1) becomes its standard input. The
// child's pid, or -1 when it could not be forked.
inline pid_t SpawnInGroup(std::vector<std::string> args, const std::string& log, int stdinFd = -1) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    if (stdinFd >= 0) ::dup2(stdinFd, 0);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so that the group exists before any kill
  return pid;
}

}  // namespace nuv::test
