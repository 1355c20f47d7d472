// A scripted SOCKS proxy on 127.0.0.1 for the replies no real proxy sends. It lives on the
// test's thread: each wait pumps the thread's messages, so the client under test runs
// while the script waits for its bytes.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "WSocket/SocketFixture.h"

namespace nuv::test {

class TFakeSocksProxy {
 public:
  TFakeSocksProxy() { listen_ = PosixListen(&port_); }
  ~TFakeSocksProxy() {
    Hangup();
    ::close(listen_);
  }
  TFakeSocksProxy(const TFakeSocksProxy&) = delete;
  TFakeSocksProxy& operator=(const TFakeSocksProxy&) = delete;

  std::string Port() const { return std::to_string(port_); }
  int Accepted() const { return accepted_; }

  bool Accept(int ms = 3000) {
    pollfd p{listen_, POLLIN, 0};
    if (!PumpUntil([&] { return ::poll(&p, 1, 0) == 1; }, ms)) return false;
    Hangup();
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return false;
    ::fcntl(conn_, F_SETFL, ::fcntl(conn_, F_GETFL) | O_NONBLOCK);
    ++accepted_;
    return true;
  }

  // The next n bytes the client sends (fewer if it closes or they do not come within ms).
  std::string Read(std::size_t n, int ms = 3000) {
    std::string got;
    PumpUntil([&] { return Take(got, n) || got.size() >= n; }, ms);
    return got;
  }

  // Everything the client sends until it closes its end; nothing if it does not within ms.
  std::optional<std::string> ReadToEof(int ms = 3000) {
    std::string got;
    if (!PumpUntil([&] { return Take(got, std::string::npos); }, ms)) return std::nullopt;
    return got;
  }

  void Write(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t w = ::send(conn_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }

  void Hangup() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  // Appends what is waiting, up to n bytes in all; true once the client has closed.
  bool Take(std::string& got, std::size_t n) {
    char buf[512];
    while (got.size() < n) {
      const ssize_t r = ::recv(conn_, buf, std::min(sizeof(buf), n - got.size()), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (r < 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return false;
  }

  int listen_ = -1;
  int port_ = 0;
  int conn_ = -1;
  int accepted_ = 0;
};

// Pumps until the client has taken every byte waiting on its socket, then a little more
// so that what it does with them has run.
inline void Settle(TCustomWSocket& client) {
  PumpUntil([&] {
    DWORD waiting = 0;
    return WSocket_ioctlsocket(client.HSocket(), static_cast<LONG>(FIONREAD), &waiting) != 0 ||
           waiting == 0;
  }, 2000);
  PumpFor(15);
}

}  // namespace nuv::test
