// A descriptor on the thread's epoll served from the message loop: readiness posts one
// message to the component's own window (the epoll bits gathered until it is handled),
// and Ready runs from the loop, where user code may run.
#pragma once

#include <cstdint>

#include <nuv/WndControl/WndControl.h>
#include <nuv/platform/messages/Messages.h>

namespace nuv {

class TKelvodFdWatch : public TNuvWndControl, private TIoWatch {
 public:
  // Makes the window and its message number on the calling thread, whose loop serves it.
  TKelvodFdWatch();
  ~TKelvodFdWatch() override;

 protected:
  // Registers fd for the EPOLL* bits (moving a registration of another descriptor);
  // false with errno set when the epoll refused.
  bool Watch(int fd, std::uint32_t events);
  // Before the descriptor is closed, or right after someone else closed it.
  void Unwatch();
  int WatchedFd() const { return fd_; }
  virtual void Ready(std::uint32_t events) = 0;

  int MsgHandlersCount() override { return TNuvWndControl::MsgHandlersCount() + 1; }
  void AllocateMsgHandlers() override;
  void FreeMsgHandlers() override;
  void WndProc(TMessage& msg) override;

 private:
  void OnIoReady(std::uint32_t events) override;

  int fd_ = -1;
  std::uint32_t events_ = 0;
  UINT msgReady_ = 0;
  bool posted_ = false;
  std::uint32_t ready_ = 0;
};

}  // namespace nuv
