// What the TLS tests share: the run's certificates (tls/TestCerts.h), and `openssl
// s_server` / `s_client` as peers in processes of their own.
//
// TOpensslPeer runs the openssl command with the given arguments in a process group of its
// own, its standard input a pipe, its output (both streams) a file; Stop ends the group.
// A missing openssl is an error with a clear message, never a silent skip.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "WSocket/SocketFixture.h"
#include "WSocket/group_spawn.h"
#include "tls/TestCerts.h"

namespace nuv::test {

using TCertFiles = nuvtest::TTestCa::TLeaf;

// The certificates of the run, made once (in a temporary folder removed at exit): a CA; a
// server certificate for localhost, 127.0.0.1 and ::1 signed by it; a client certificate
// signed by it; an expired server certificate signed by it; a self-signed one.
class TTestCerts {
 public:
  static const TTestCerts& Get() {
    static const TTestCerts* const certs = new TTestCerts;
    return *certs;
  }
  std::string ca;
  TCertFiles server;      // CN localhost, also for 127.0.0.1 and ::1
  TCertFiles client;      // CN client
  TCertFiles expired;     // as server, valid two days ago for a day
  TCertFiles selfSigned;  // as server, signed by its own key

 private:
  TTestCerts() {
    char tmpl[] = "/tmp/nuv-tls-XXXXXX";
    static std::string dir;
    dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    const long day = 24 * 3600;
    const nuvtest::TTestCa authority(dir);
    ca = authority.CaFile();
    server = authority.Issue("server", {"localhost", "127.0.0.1", "::1"}, -day, day);
    client = authority.Issue("client", {}, -day, day);
    expired = authority.Issue("expired", {"localhost", "127.0.0.1"}, -2 * day, -day);
    selfSigned = authority.Issue("self", {"localhost", "127.0.0.1"}, -day, day, true);
  }
};

class TOpensslPeer {
 public:
  TOpensslPeer() = default;
  TOpensslPeer(const TOpensslPeer&) = delete;
  TOpensslPeer& operator=(const TOpensslPeer&) = delete;
  ~TOpensslPeer() { Stop(); }

  // Starts `openssl args...`; false (Error() says why) when it cannot run.
  bool Start(const std::vector<std::string>& args) {
    const std::string binary = FindOpenssl();
    if (binary.empty()) {
      error_ = "openssl (package openssl) is not installed; scripts/install-deps.sh installs it";
      return false;
    }
    char tmpl[] = "/tmp/nuv-tls-peer-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
      error_ = "mkstemp failed";
      return false;
    }
    ::close(fd);
    log_ = tmpl;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = SpawnInGroup(std::move(argv), log_, in[0]);
    if (pid < 0) return false;
    ::close(in[0]);
    stdin_ = in[1];
    pid_ = pid;
    return true;
  }

  // s_server on 127.0.0.1 and a free port, with extra arguments; waits until it listens.
  bool StartServer(const TCertFiles& cert, const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = UnusedPort();
      std::vector<std::string> args{"s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                    "-cert", cert.Cert, "-key", cert.Key};
      args.insert(args.end(), extra.begin(), extra.end());
      if (!Start(args)) return false;
      if (WaitFor("ACCEPT", 5000)) return true;
      Stop();
    }
    error_ = "s_server did not start: " + Output();
    return false;
  }

  void Write(const std::string& text) {
    if (stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) < 0) error_ = "write failed";
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // What it printed so far (after Stop: all it printed).
  std::string Output() const {
    if (log_.empty()) return last_;
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Waits, the thread's messages flowing, until the output holds text.
  bool WaitFor(const std::string& text, int ms = 5000) {
    return PumpUntil([&] { return Output().find(text) != std::string::npos; }, ms);
  }
  // Waits for the process to end by itself.
  bool WaitExit(int ms = 5000) {
    return PumpUntil([&] {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      return pid_ < 0;
    }, ms);
  }

  int Port() const { return port_; }
  const std::string& Error() const { return error_; }

  void Stop() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
          ::kill(-pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_ = -1;
    }
    if (!log_.empty()) {
      last_ = Output();
      std::remove(log_.c_str());
      log_.clear();
    }
  }

 private:
  static std::string FindOpenssl() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      const std::string candidate = std::string(dir) + "/openssl";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string log_;
  std::string last_;
  std::string error_;
};

}  // namespace nuv::test
