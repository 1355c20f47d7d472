// What the example servers share: SIGINT (Ctrl+C) and SIGTERM end the message loop of
// the thread that made the TQuitOnSignal, so that the program leaves main normally and
// its sockets close in order.
//
// The signals are blocked and read from a signalfd that the thread's epoll watches (the
// epoll the message loop waits on); its readiness posts WM_QUIT. Make it first thing in
// main, before any thread starts, so that every thread keeps the signals blocked.
#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

#include <nuv/platform/messages/Messages.h>

class TQuitOnSignal : private nuv::TIoWatch {
 public:
  TQuitOnSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    nuv::GetThreadEpollFd();  // the thread's queue must exist before a descriptor is watched
    nuv::WatchFd(nuv::GetCurrentThreadId(), fd_, EPOLLIN, this);
  }
  ~TQuitOnSignal() override {
    nuv::UnwatchFd(nuv::GetCurrentThreadId(), fd_);
    close(fd_);
  }
  TQuitOnSignal(const TQuitOnSignal&) = delete;
  TQuitOnSignal& operator=(const TQuitOnSignal&) = delete;

 private:
  // Runs inside GetMessage, where only posting is allowed: it posts WM_QUIT.
  void OnIoReady(std::uint32_t) override {
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    nuv::PostQuitMessage(0);
  }

  int fd_ = -1;
};
