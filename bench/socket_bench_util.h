// Shared by the socket benchmarks: running the calling thread's message loop.
#pragma once

#include <poll.h>

#include <nuv/platform/messages/Messages.h>

namespace nuv::bench {

// Dispatches the thread's messages until done() holds, waiting on the queue's descriptor
// when nothing is queued.
template <class F>
void Pump(F done) {
  MSG msg;
  while (!done()) {
    bool any = false;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
      DispatchMessage(&msg);
      any = true;
      if (done()) return;
    }
    if (!any) {
      pollfd p{GetThreadEpollFd(), POLLIN, 0};
      poll(&p, 1, 100);
    }
  }
}

}  // namespace nuv::bench
