// What the socket targets share: the thread's message loop run until a condition holds
// or nothing is left to do, a plain loopback peer, and the reads of a data handler.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include <nuv/WSocket/CustomWSocket.h>
#include <nuv/platform/messages/Messages.h>

namespace nuv::fuzz {

// Dispatches the thread's messages until done() holds; false when ms passed first.
template <class F>
bool PumpUntil(F done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
      DispatchMessage(&msg);
      if (done()) return true;
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    pollfd p{GetThreadEpollFd(), POLLIN, 0};
    ::poll(&p, 1, 1);
  }
}

// Nothing for the loop to do: no message queued and nothing ready on the thread's epoll
// descriptor (loopback bytes are there once the peer's send has returned).
inline bool LoopIdle() {
  MSG msg;
  if (PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE)) return false;
  pollfd p{GetThreadEpollFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

inline bool PumpUntilIdle(int ms = 3000) { return PumpUntil(LoopIdle, ms); }

// A listening descriptor on 127.0.0.1 and an ephemeral port, made once for the run.
class TLoopbackListener {
 public:
  TLoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    NUV_FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0);
    NUV_FUZZ_CHECK(::listen(fd_, 16) == 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  std::string Port() const { return std::to_string(port_); }

  // The next connection as a non-blocking descriptor, the loop running meanwhile; -1
  // when none comes within ms. Small writes go out at once: waiting for the ACK of the
  // last one would stall each for the other end's delayed ACK.
  int Accept(int ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (!PumpUntil([&] { return ::poll(&p, 1, 0) == 1; }, ms)) return -1;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int on = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Writes all of bytes to a non-blocking descriptor, running the loop while it is full;
// false when the other end is gone.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      PumpUntil([] { return false; }, 1);
    } else {
      return false;
    }
  }
  return true;
}

// Appends what waits on a non-blocking descriptor; true once the other end has closed.
inline bool TakeWaiting(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// One read of a data handler: ReceiveStr for size 0, else Receive of up to size bytes.
inline std::string ReadPiece(TCustomWSocket& s, int size) {
  if (size == 0) return s.ReceiveStr();
  std::string buf(static_cast<std::size_t>(size), '\0');
  const int n = s.Receive(buf.data(), size);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// With NUV_FUZZ_PARTIAL_READS=1 a handler in raw mode reads once per event, as any
// handler may; otherwise it reads until nothing is left. Bytes a layer holds (behind a
// SOCKS reply, or kept from line mode) are not offered again when a handler leaves some
// of them (see repro/README.md), so the fuzz runs keep to reads that take everything.
inline bool PartialReads() {
  static const bool on = [] {
    const char* v = std::getenv("NUV_FUZZ_PARTIAL_READS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

}  // namespace nuv::fuzz
