// A plain TCP connection to a port on 127.0.0.1, for the tests' own peers.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace nuv::test {

// A connected blocking socket with Nagle off, or -1; prepare may set options first.
inline int ConnectLoopback(int port, const std::function<void(int fd)>& prepare = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (prepare) prepare(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int LocalPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// What both kinds of test peer share: the descriptor, sending, closing.
class TLoopbackPeer {
 public:
  TLoopbackPeer() = default;
  explicit TLoopbackPeer(int port) : fd_(ConnectLoopback(port)) {}
  ~TLoopbackPeer() { Close(); }
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int LocalPort() const { return LocalPortOf(fd_); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

 protected:
  int fd_ = -1;
};

}  // namespace nuv::test
