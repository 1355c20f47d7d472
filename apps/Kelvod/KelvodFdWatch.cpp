#include "Kelvod/KelvodFdWatch.h"

namespace nuv {

TKelvodFdWatch::TKelvodFdWatch() : TNuvWndControl(nullptr) { Handle(); }

TKelvodFdWatch::~TKelvodFdWatch() {
  Unwatch();
  FinalCleanup(true);  // frees the message number; what is still queued for it goes
}

void TKelvodFdWatch::AllocateMsgHandlers() {
  TNuvWndControl::AllocateMsgHandlers();
  msgReady_ = wndHandler_->AllocateMsgHandler(this);
}

void TKelvodFdWatch::FreeMsgHandlers() {
  if (wndHandler_ != nullptr) wndHandler_->FreeMsgHandler(msgReady_);
  TNuvWndControl::FreeMsgHandlers();
}

bool TKelvodFdWatch::Watch(int fd, std::uint32_t events) {
  if (fd == fd_ && events == events_) return true;
  if (fd != fd_) Unwatch();
  if (!WatchFd(ThreadId(), fd, events, this)) return false;
  fd_ = fd;
  events_ = events;
  return true;
}

void TKelvodFdWatch::Unwatch() {
  if (fd_ >= 0) UnwatchFd(ThreadId(), fd_);
  fd_ = -1;
  events_ = 0;
  ready_ = 0;  // bits of that descriptor, not of the next
}

void TKelvodFdWatch::OnIoReady(std::uint32_t events) {
  // Level-triggered: until the message is handled, a later poll may report again; one
  // message is enough.
  ready_ |= events;
  if (posted_) return;
  posted_ = true;
  PostMessage(handle_, msgReady_, 0, 0);
}

void TKelvodFdWatch::WndProc(TMessage& msg) {
  if (msg.Msg != msgReady_) {
    TNuvWndControl::WndProc(msg);
    return;
  }
  posted_ = false;
  const std::uint32_t events = ready_;
  ready_ = 0;
  if (events != 0) Ready(events);
}

}  // namespace nuv
