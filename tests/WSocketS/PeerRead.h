// What a plain POSIX peer of a server reads, while the test's thread (the server's) pumps.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "WSocket/SocketFixture.h"

namespace nuv::test {

struct TRead {
  std::string data;
  bool eof = false;
};

// Reads from fd until EOF, until want bytes have come, or until ms have passed; pumps the
// calling thread's queue while nothing is there to read.
inline TRead ReadFrom(int fd, std::size_t want, int ms = 2000) {
  TRead r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (r.data.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) {
      PumpFor(1);
      continue;
    }
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) {
      r.eof = true;
      break;
    }
    if (n > 0) r.data.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

}  // namespace nuv::test
