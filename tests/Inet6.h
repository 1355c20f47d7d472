// Whether this kernel serves IPv6 on loopback; the IPv6 tests skip only when it does not.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nuv::test {

inline bool Ipv6LoopbackWorks() {
  static const bool works = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return bound;
  }();
  return works;
}

}  // namespace nuv::test

#define NUV_SKIP_WITHOUT_IPV6()                                                  \
  do {                                                                           \
    if (!::nuv::test::Ipv6LoopbackWorks())                                       \
      GTEST_SKIP() << "IPv6 is disabled in this kernel: ::1 cannot be bound";    \
  } while (0)
