// For the programs' GUI tests in one process: waits that run Qt's real loop (which
// watches the message layer), a plain loopback TCP peer, and memo look-ups.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "forms/Forms.h"
#include "ombrix_socket.h"

namespace nuv::test {

// Runs Qt's loop until pred holds or timeoutMs pass; pred is polled every 2 ms.
inline bool RunUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
  if (pred()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (pred()) loop.quit();
  });
  poll.start(2);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return pred();
}

inline void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

inline std::vector<std::string> MemoLines(TMemo* memo) {
  std::vector<std::string> out;
  for (int i = 0; i < memo->Lines()->Count(); ++i) out.push_back(memo->Lines()->Strings(i));
  return out;
}

inline int FindLine(TMemo* memo, const std::string& line, int from = 0) {
  for (int i = from; i < memo->Lines()->Count(); ++i)
    if (memo->Lines()->Strings(i) == line) return i;
  return -1;
}

// Lines from index from on that start with prefix.
inline std::vector<std::string> LinesStarting(TMemo* memo, const std::string& prefix,
                                              int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < memo->Lines()->Count(); ++i)
    if (memo->Lines()->Strings(i).rfind(prefix, 0) == 0) out.push_back(memo->Lines()->Strings(i));
  return out;
}

inline bool WaitLine(TMemo* memo, const std::string& line, int timeoutMs = 5000) {
  return RunUntil([&] { return FindLine(memo, line) >= 0; }, timeoutMs);
}

// A non-blocking loopback client; its waits keep the forms' loop running.
class TPeer : public TLoopbackPeer {
 public:
  TPeer() = default;
  explicit TPeer(int port) { Connect(port); }

  bool Connect(int port) {
    Close();
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return false;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // What has come so far, after waiting until want bytes, the end or timeoutMs.
  const std::string& Read(std::size_t want, int timeoutMs = 3000) {
    RunUntil([&] { return Take() || data_.size() >= want; }, timeoutMs);
    return data_;
  }
  // Removes and returns the first n bytes received so far (all of them when fewer).
  std::string Consume(std::size_t n) {
    std::string out = data_.substr(0, n);
    data_.erase(0, out.size());
    return out;
  }
  bool WaitEof(int timeoutMs = 3000) {
    return RunUntil([&] { return Take(); }, timeoutMs);
  }

 private:
  // Reads what is waiting; true at the end of the stream (or on an error).
  bool Take() {
    if (eof_) return true;
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        data_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      eof_ = true;
      return true;
    }
  }

  std::string data_;
  bool eof_ = false;
};

// The main of a GUI test program: the offscreen platform, a scratch folder for the
// settings files kept at their default place, one application for the whole run.
inline int RunGuiTests(int argc, char** argv, const char* name) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string config = testing::TempDir() + name + "_cfg_" + std::to_string(getpid());
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  std::string program = name;
  char* args[] = {program.data(), nullptr};
  int rc = 1;
  {
    TApplication app;
    if (app.Initialize(1, args) < 0) rc = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(config, ignored);
  return rc;
}

}  // namespace nuv::test
