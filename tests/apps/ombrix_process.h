// For the end-to-end tests: a program started as a process in console mode, its
// standard output and error read through pipes, waits with time-outs, and a loopback peer
// that blocks with time-outs (the programs run in processes of their own).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ombrix_socket.h"

namespace nuv::test {

using TClock = std::chrono::steady_clock;

inline int MsLeft(TClock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class TProcess {
 public:
  // Starts path with args; the environment gets env ("NAME=value") on top of ours.
  // inChild runs in the child before the exec: only calls safe after a fork (setrlimit).
  TProcess(const std::string& path, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}, void (*inChild)() = nullptr) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork: the child only calls what is safe after it.
    std::vector<std::string> envStore(env);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& o : env) replaced |= o.rfind(name, 0) == 0;
      if (!replaced) envStore.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (inChild != nullptr) inChild();
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~TProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
  }

  // Reads until pred(stdout so far) holds, the process's output ends, or timeoutMs pass.
  bool WaitOut(const std::function<bool(const std::string&)>& pred, int timeoutMs = 5000) {
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred(outText_)) {
      if (!ReadSome(MsLeft(end)) && (MsLeft(end) == 0 || outEnded_)) return pred(outText_);
    }
    return true;
  }
  // Waits until the line has been printed times times.
  bool WaitLine(const std::string& line, int timeoutMs = 5000, int times = 1) {
    return WaitOut([&](const std::string& s) { return CountLines(s, line) >= times; },
                   timeoutMs);
  }
  // Waits for the exit (reading the output meanwhile); the status, or -1 on a time-out.
  int WaitExit(int timeoutMs = 5000) {
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (status_ < 0) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (MsLeft(end) == 0) return -1;
      if (!ReadSome(5)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (ReadSome(0)) {
    }
    return status_;
  }

  const std::string& Out() const { return outText_; }
  const std::string& Err() const { return errText_; }
  std::vector<std::string> OutLines() const { return Split(outText_); }

  static int CountLines(const std::string& text, const std::string& line) {
    int n = 0;
    for (const std::string& l : Split(text)) n += l == line ? 1 : 0;
    return n;
  }
  static bool HasLine(const std::string& text, const std::string& line) {
    return CountLines(text, line) > 0;
  }
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }

 private:
  // Takes what either pipe has within ms; false when nothing came.
  bool ReadSome(int ms) {
    pollfd p[2] = {{outEnded_ ? -1 : out_, POLLIN, 0}, {errEnded_ ? -1 : err_, POLLIN, 0}};
    if (outEnded_ && errEnded_) return false;
    if (poll(p, 2, ms) <= 0) return false;
    bool got = false;
    got |= Drain(p[0], out_, outText_, outEnded_);
    got |= Drain(p[1], err_, errText_, errEnded_);
    return got;
  }
  static bool Drain(const pollfd& p, int fd, std::string& text, bool& ended) {
    if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool outEnded_ = false;
  bool errEnded_ = false;
  int status_ = -1;
  std::string outText_;
  std::string errText_;
};

// A port the kernel handed out just now on all addresses, free again when this returns;
// a program that then finds it taken says so and the caller tries again.
inline int EphemeralPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A connection to addr:port (a loopback address, IPv4 or IPv6) made within 900 ms, or -1
// with errno set. One the listen queue has no room for waits a second for the retry.
inline int ConnectPromptly(const char* addr, int port) {
  const bool v6 = std::strchr(addr, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval tv{0, 900 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = a.sin_port;
  ::inet_pton(AF_INET6, addr, &a6.sin6_addr);
  const int r = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                   : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r == 0) return fd;
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// A blocking loopback client with time-outs on every wait.
class TBlockingPeer : public TLoopbackPeer {
 public:
  explicit TBlockingPeer(int port) : TLoopbackPeer(port) {}

  // Up to want bytes, fewer at the end of the stream or after timeoutMs.
  std::string Read(std::size_t want, int timeoutMs = 3000) {
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    while (out.size() < want && !eof_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, MsLeft(end)) <= 0) break;
      if (!Take(out, want - out.size())) break;
    }
    return out;
  }
  // What one receive gives within timeoutMs: empty at the end of the stream or after it.
  std::string ReadSome(int timeoutMs = 3000) {
    std::string out;
    pollfd p{fd_, POLLIN, 0};
    if (!eof_ && ::poll(&p, 1, timeoutMs) > 0) Take(out, 512);
    return out;
  }
  bool WaitEof(int timeoutMs = 3000) {
    Read(1 << 20, timeoutMs);
    return eof_;
  }
  // The errno of the receive that ended the stream; 0 for the peer's orderly close.
  int Error() const { return error_; }

 private:
  bool Take(std::string& out, std::size_t most) {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, most), 0);
    if (n <= 0) {
      error_ = n < 0 ? errno : 0;
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool eof_ = false;
  int error_ = 0;
};

#if defined(KELVO2_EXE) && defined(KELVO1_EXE)
// The two sensor clients, for tests that run each of them.
struct TClient {
  const char* name;
  const char* exe;
};
inline const TClient kClients[] = {{"Kelvo2", KELVO2_EXE}, {"Kelvo1", KELVO1_EXE}};
#endif

#ifdef OMBRIX_EXE
// Ombrix in console mode on an ephemeral port, listening once this returns; nullptr when
// it did not get that far. Another process may take the port between the choice and the
// start: then Ombrix ends with status 1 and the next port is tried.
// more: further options; inChild as for TProcess.
inline std::unique_ptr<TProcess> StartOmbrixProcess(const std::string& ini, int& port,
                                                    const std::vector<std::string>& env = {},
                                                    const std::vector<std::string>& more = {},
                                                    void (*inChild)() = nullptr) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = EphemeralPort();
    std::vector<std::string> args{"--console", "--ini", ini, "--port", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    auto p = std::make_unique<TProcess>(OMBRIX_EXE, args, env, inChild);
    if (p->WaitLine("Waiting for clients...", 20000)) return p;
    if (p->WaitExit(5000) != 1 || p->Err().find("#10048") == std::string::npos) break;
  }
  return nullptr;
}

// Ombrix started for each test with an ini file of the test's own (named after prefix,
// the process and the test), removed afterwards.
class TOmbrixProcessTest : public ::testing::Test {
 protected:
  void StartOmbrix(const std::string& prefix, const std::vector<std::string>& env = {}) {
    ini = testing::TempDir() + prefix + std::to_string(getpid()) + "_" +
          testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
    std::remove(ini.c_str());
    ombrix = StartOmbrixProcess(ini, port, env);
    ASSERT_TRUE(ombrix) << "Ombrix did not start";
  }
  void TearDown() override { std::remove(ini.c_str()); }

  std::string ini;
  int port = 0;
  std::unique_ptr<TProcess> ombrix;
};
#endif

}  // namespace nuv::test
