// Real SOCKS proxies for the tests, and the target behind them.
//
// TProxyProcess starts microsocks or danted on 127.0.0.1 (microsocks also on ::1) and a
// free ephemeral port, each
// in a temporary folder and a process group of its own, waits until it accepts
// connections, and stops the whole group at the end (SIGTERM, then SIGKILL, waitpid on
// each of its processes).
// A missing binary is an error with a clear message, never a silent skip.
//
// TEchoTarget is a loopback server (127.0.0.1, or ::1) on a thread of its own: it greets
// every connection with Banner and echoes what it receives until the peer closes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "WSocket/group_spawn.h"
#include "WSocket/SocketFixture.h"

namespace nuv::test {

inline sockaddr_in6 Loopback6(int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  return a;
}

// A listening descriptor on ::1 and an ephemeral port, and a connection to ::1.
inline int PosixListen6(int* port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a = Loopback6(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 16);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin6_port);
  return fd;
}

inline int PosixConnect6(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  const sockaddr_in6 a = Loopback6(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class TProxyKind { Microsocks, MicrosocksAuth, Danted };

inline constexpr const char* ProxyUser = "nuvuser";
inline constexpr const char* ProxyPassword = "s3cr3t-pw";

class TProxyProcess {
 public:
  TProxyProcess() = default;
  TProxyProcess(const TProxyProcess&) = delete;
  TProxyProcess& operator=(const TProxyProcess&) = delete;
  ~TProxyProcess() { Stop(); }

  // Starts the proxy on listenAddr (127.0.0.1, or ::1 for microsocks); on failure Error()
  // says why.
  bool Start(TProxyKind kind, const std::string& listenAddr = "127.0.0.1") {
    listenAddr_ = listenAddr;
    const std::string binary = FindBinary(kind == TProxyKind::Danted ? "danted" : "microsocks");
    if (binary.empty()) {
      error_ = std::string(kind == TProxyKind::Danted ? "danted (package dante-server)"
                                                      : "microsocks (package microsocks)") +
               " is not installed; scripts/install-deps.sh installs it";
      return false;
    }
    char tmpl[] = "/tmp/nuv-socks-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    // A port picked by binding port 0 may be taken again before the proxy binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = UnusedPort();
      if (Launch(kind, binary) && WaitListening()) return true;
      Stop(false);
    }
    error_ = "the proxy did not start; its output:\n" + ReadFile(dir_ + "/out.log");
    port_ = 0;
    return false;
  }

  // 0 unless the proxy runs.
  int Port() const { return port_; }
  const std::string& Error() const { return error_; }

  void Stop(bool removeDir = true) {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      if (!WaitGroupGone(2000)) {
        ::kill(-pid_, SIGKILL);
        WaitGroupGone(2000);
      }
      pid_ = -1;
    }
    if (removeDir && !dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 private:
  static std::string FindBinary(const std::string& name) {
    std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (const char* p = std::getenv("PATH")) path = std::string(p) + ":" + path;
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t end = path.find(':', start);
      const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
      const std::string candidate = dir + "/" + name;
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return {};
  }

  static std::string ReadFile(const std::string& name) {
    std::ifstream f(name);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // No authentication, SOCKS 4 and 5, CONNECT from loopback only. Running as root it
  // drops to nobody for the client side; as another user it keeps its own identity.
  std::string WriteDantedConfig() const {
    const std::string name = dir_ + "/danted.conf";
    std::ofstream f(name);
    f << "logoutput: stderr\n"
      << "internal: 127.0.0.1 port = " << port_ << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\n"
      << "socksmethod: none\n";
    if (::geteuid() == 0) f << "user.privileged: root\nuser.unprivileged: nobody\n";
    f << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    return name;
  }

  bool Launch(TProxyKind kind, const std::string& binary) {
    std::vector<std::string> args{binary};
    const std::string port = std::to_string(port_);
    if (kind == TProxyKind::Danted) {
      args.insert(args.end(), {"-f", WriteDantedConfig(), "-p", dir_ + "/danted.pid", "-N", "1"});
    } else {
      args.insert(args.end(), {"-i", listenAddr_, "-p", port});
      if (kind == TProxyKind::MicrosocksAuth) args.insert(args.end(), {"-u", ProxyUser, "-P", ProxyPassword});
    }
    const std::string log = dir_ + "/out.log";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = SpawnInGroup(std::move(args), log);
    if (pid < 0) return false;
    pid_ = pid;
    return true;
  }

  bool WaitListening() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // It exited: Stop reaps what is left of its group.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      const int fd = listenAddr_ == "::1" ? PosixConnect6(port_) : PosixConnect(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reaps every process of the proxy's group: its helpers outlive it by a moment, and
  // as subreaper this process inherits them.
  bool WaitGroupGone(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-pid_, &status, WNOHANG);
      if (r < 0) return true;  // no process of the group is left
      if (r > 0) continue;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  pid_t pid_ = -1;  // also the id of its process group
  int port_ = 0;
  std::string listenAddr_;
  std::string dir_;
  std::string error_;
};

class TEchoTarget {
 public:
  static constexpr const char* Banner = "hello from target\r\n";

  explicit TEchoTarget(bool ipv6 = false) {
    listen_ = ipv6 ? PosixListen6(&port_) : PosixListen(&port_);
    if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~TEchoTarget() {
    const char b = 0;
    if (::write(stop_[1], &b, 1) < 0) {
    }
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // 0 unless the proxy runs.
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void Run() {
    std::vector<int> conns;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int c = ::accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          ++accepted_;
          SendAll(c, Banner, std::strlen(Banner));
          conns.push_back(c);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[16384];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n > 0) {
          SendAll(fds[i].fd, buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          std::erase(conns, fds[i].fd);
        }
      }
    }
    for (int c : conns) ::close(c);
  }

  static void SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace nuv::test
