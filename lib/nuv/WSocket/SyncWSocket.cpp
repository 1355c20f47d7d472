// TCustomSyncWSocket: waiting for a flag with the thread's messages flowing.
#include <nuv/WSocket/SyncWSocket.h>

#include <poll.h>

#include <cstdint>

namespace nuv {

namespace {

// Gives the rest of the time slice away, but wakes as soon as the thread's queue has work
// (a record from another thread, a socket event, a due timer).
void YieldToQueue() {
  pollfd p{GetThreadEpollFd(), POLLIN, 0};
  poll(&p, 1, 1);
}

}  // namespace

int TCustomSyncWSocket::WaitUntilDone(bool& doneFlag) {
  SetColdSyncTimeStop(GetTickCount() + static_cast<DWORD>(SyncTimeout()));
  for (;;) {
    if (doneFlag) return 0;
    // The difference, not the two values, decides: it stays right across the wrap of the
    // tick count.
    if (SyncTimeout() > 0 && static_cast<std::int32_t>(GetTickCount() - SyncTimeStop()) > 0)
      return SyncTimeoutError;
    if (ApplicationTerminated() || Terminated()) return SyncTimeoutError;
    MessagePump();
    YieldToQueue();
  }
}

int TCustomSyncWSocket::StartAndWait(const std::function<void()>& proc, bool& doneFlag) {
  doneFlag = false;
  if (proc) proc();
  return WaitUntilDone(doneFlag);
}

}  // namespace nuv
