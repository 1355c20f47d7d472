// The request-reply exchange of the socket benchmarks, for the servers and the loads: the
// client sends the sensor query 0xBB 0x82, the server answers with the 10-byte reply record.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace nuv::bench {

inline constexpr char kQuery[] = {'\xBB', '\x82'};
inline constexpr unsigned char kReply[10] = {0xBB, 0x82, 0x03, 0x01, 0x01,
                                             0x01, 0xFE, 0x01, 0x05, 0xFF};
inline constexpr char kLineEnd = '\x82';

// Counts the query lines (each ends in 0x82) in what a read brought.
inline int QueriesIn(const char* data, std::size_t n) {
  return static_cast<int>(std::count(data, data + n, kLineEnd));
}

// A load's connection to 127.0.0.1:port, made blocking, then without delay and
// non-blocking; -1 when it could not be made.
inline int ConnectLoopback(int port, bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage at{};
  socklen_t len = 0;
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(at);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(at);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), len) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace nuv::bench
