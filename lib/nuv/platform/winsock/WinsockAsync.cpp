// WSAAsyncSelect on the owner thread's epoll, with Winsock's posting rules.
//
// The descriptor is registered edge-triggered for in and peer-close, and for out where
// room matters (a connect, a datagram socket, a stream waiting for room: added once and
// kept); nothing changes the registration in steady state. Each event has a flag saying
// whether the next occurrence may be posted (Winsock's "re-enabling"): posting clears it,
// the re-enabling call (recv, send that would block, accept, WSAAsyncSelect) sets it. A
// re-enabling call that finds the condition still true posts at once, since no new edge
// would come for it; a new registration has its present state reported by the epoll. A
// read notice is not posted while the socket's last one is still queued: that one
// already says that data is waiting.
//
// A listener registered for FD_ACCEPT is watched level-triggered instead: the epoll then
// reports connections still queued after an accept at the thread's next look, so the
// accept need not poll for them. A report that posts nothing (the owner has not accepted
// since its last notice) turns the registration edge-triggered for good, as above: the
// level would wake the thread on every look until the owner accepts.
#include <cerrno>

#include <fcntl.h>
#include <sys/epoll.h>

#include <nuv/platform/winsock/Winsock.h>
#include <nuv/platform/winsock/WsSocketTable.h>

namespace nuv::winsock {

namespace {

constexpr std::uint32_t kWatchIn = EPOLLIN | EPOLLRDHUP | EPOLLET;

std::uint32_t WatchEvents(const TWsSlot& k) {
  if (k.acceptLevel) return EPOLLIN | EPOLLRDHUP;
  return k.outWatched ? kWatchIn | EPOLLOUT : kWatchIn;
}

// Whether the registration needs EPOLLOUT now: a connect's outcome and datagram room
// come with it, and a connected stream's FD_WRITE once it waits for room.
bool WantsOut(const TWsSlot& k) {
  if (k.type != SOCK_STREAM || k.phase == TWsPhase::kFresh || k.phase == TWsPhase::kConnecting)
    return true;
  return k.phase == TWsPhase::kConnected && k.writeOk && (k.events & FD_WRITE) != 0;
}

void Post(TWsSlot& k, LONG event, int error, TWsPosts& out) {
  out.Add(k.wnd, k.msg, k.handle, event, error);
}

// A pending connect has ended (the descriptor is writable or in error).
void SettleConnect(TWsSlot& k, std::uint32_t ev) {
  if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
  const int err = WsSoError(k.fd);
  if (err != 0) {
    k.phase = TWsPhase::kFresh;
    k.connectPending = true;
    k.connectError = WsaErrorFromErrno(err);
  } else if ((ev & EPOLLOUT) != 0) {
    k.phase = TWsPhase::kConnected;
    k.connectPending = true;
    k.connectError = 0;
  }
}

// atEnd: a receive has just met the end of data, so no byte is waiting.
void AssessConnected(TWsSlot& k, std::uint32_t ev, bool atEnd, TWsPosts& out) {
  if ((ev & EPOLLIN) != 0) k.drained = false;
  if ((ev & EPOLLERR) != 0) {
    const int err = WsSoError(k.fd);
    // Linux reports EPIPE for a peer that shut down its side and then reset.
    if (err != 0) k.resetError = err == EPIPE ? WSAECONNRESET : WsaErrorFromErrno(err);
  }
  if ((ev & (EPOLLRDHUP | EPOLLHUP)) != 0) k.peerClosed = true;
  // After the peer's end of data the descriptor stays readable: count what is left.
  const bool data = k.peerClosed || k.resetError != 0 ? !atEnd && WsQueued(k) > 0
                                                      : (ev & EPOLLIN) != 0;
  if (k.resetError == 0) {
    if (data && k.readOk && !k.readQueued && (k.events & FD_READ) != 0) {
      k.readOk = false;
      k.readQueued = true;
      Post(k, FD_READ, 0, out);
    }
    if ((ev & EPOLLOUT) != 0 && k.writeOk && (k.events & FD_WRITE) != 0) {
      k.writeOk = false;
      Post(k, FD_WRITE, 0, out);
    }
  }
  // FD_CLOSE follows the data (Winsock posts it once everything has been read); a reset
  // goes at once.
  if (k.closeOk && (k.events & FD_CLOSE) != 0 && (k.resetError != 0 || (k.peerClosed && !data))) {
    k.closeOk = false;
    Post(k, FD_CLOSE, k.resetError, out);
  }
}

void Assess(TWsSlot& k, std::uint32_t ev, bool atEnd, TWsPosts& out) {
  if (!k.open || k.events == 0) return;
  if (k.type != SOCK_STREAM) {
    if (k.connectPending && (k.events & FD_CONNECT) != 0) {
      k.connectPending = false;
      Post(k, FD_CONNECT, k.connectError, out);
    }
    if ((ev & EPOLLIN) != 0 && k.readOk && !k.readQueued && (k.events & FD_READ) != 0) {
      k.readOk = false;
      k.readQueued = true;
      Post(k, FD_READ, 0, out);
    }
    if ((ev & EPOLLOUT) != 0 && k.writeOk && (k.events & FD_WRITE) != 0) {
      k.writeOk = false;
      Post(k, FD_WRITE, 0, out);
    }
    return;
  }
  if (k.phase == TWsPhase::kConnecting) SettleConnect(k, ev);
  if (k.connectPending && (k.events & FD_CONNECT) != 0) {
    k.connectPending = false;
    Post(k, FD_CONNECT, k.connectError, out);
  }
  if (k.phase == TWsPhase::kListening) {
    if ((ev & EPOLLIN) != 0 && k.acceptOk && (k.events & FD_ACCEPT) != 0) {
      k.acceptOk = false;
      Post(k, FD_ACCEPT, 0, out);
    }
  } else if (k.phase == TWsPhase::kConnected) {
    AssessConnected(k, ev, atEnd, out);
  }
}

}  // namespace

void WsAssess(TWsSlot& k, std::uint32_t ev, TWsPosts& out) { Assess(k, ev, false, out); }

void WsAfterRecv(TWsSlot& k, long r, int len, TWsPosts& out) {
  if (k.type != SOCK_STREAM) {
    WsAssess(k, WsPollNow(k.fd) & EPOLLIN, out);
    return;
  }
  // A stream read that gave 0 bytes for a buffer of some found the queue empty, and
  // nothing follows the end of data.
  const bool atEnd = r == 0 && len > 0;
  if (atEnd) k.peerClosed = true;
  // A short read drained the queue (an arrival after it brings a new edge); a full one
  // may have left bytes. After the end of data, AssessConnected counts them itself.
  // A short read on a healthy connection with nothing else pending has nothing to post.
  if (r > 0 && r < len && !k.peerClosed && k.resetError == 0 && !k.connectPending &&
      k.phase == TWsPhase::kConnected)
    return;
  const bool left = r > 0 && r == len && WsQueued(k) > 0;
  Assess(k, left ? std::uint32_t{EPOLLIN} : 0u, atEnd, out);
}

void WsAfterAccept(TWsSlot& k, TWsPosts& out) {
  if (!k.acceptLevel) WsAssess(k, WsPollNow(k.fd) & EPOLLIN, out);
}

DWORD WsNeedsOut(TWsSlot& k) {
  if (k.outWatched || k.watchThread == 0 || !WantsOut(k)) return 0;
  k.outWatched = true;
  return k.watchThread;
}

void WsWatchOut(DWORD thread, int fd, TWsSlot& k) {
  // With EPOLLET the change reports room that came meanwhile. It fails only when the
  // socket moved to another thread or went: the new registration has EPOLLOUT.
  RewatchFd(thread, fd, kWatchIn | EPOLLOUT, &k);
}

void TWsSlot::OnIoReady(std::uint32_t ev) {
  TWsPosts posts;
  DWORD toEdge = 0;
  int edgeFd = -1;
  {
    std::lock_guard<TSpinLock> g(m);
    WsAssess(*this, ev, posts);
    if (acceptLevel && posts.Empty()) {
      acceptLevel = false;
      toEdge = watchThread;
      edgeFd = fd;
    }
  }
  if (toEdge != 0) RewatchFd(toEdge, edgeFd, kWatchIn, this);
  posts.Send();
}

int WSAAsyncSelect(SOCKET s, HWND wnd, UINT msg, LONG events) {
  TWsCall c(s);
  if (!c) return SOCKET_ERROR;
  const DWORD thread = events != 0 ? GetWindowThreadProcessId(wnd) : 0;
  if (events != 0 && thread == 0) return WsFail(WSAEINVAL);
  TWsSlot& k = c.Slot();
  TWsPosts posts;
  DWORD oldThread;
  DWORD outThread;
  bool added;  // fd is new to the thread's epoll
  std::uint32_t watchEvents;
  {
    auto lock = c.Lock();
    if (!c.Live()) return WsFail(WSAENOTSOCK);
    if (!k.nonBlocking) {
      const int fl = ::fcntl(k.fd, F_GETFL);
      if (fl < 0 || ::fcntl(k.fd, F_SETFL, fl | O_NONBLOCK) != 0) return WsFailErrno();
      k.nonBlocking = true;
    }
    oldThread = k.watchThread;
    k.wnd = wnd;
    k.msg = msg;
    k.events = events;
    k.watchThread = thread;
    k.readOk = k.writeOk = k.acceptOk = k.closeOk = true;
    k.readQueued = false;  // a notice still queued goes to the old registration
    // A registration kept on its thread keeps its way of triggering.
    if (thread != oldThread)
      k.acceptLevel = thread != 0 && k.type == SOCK_STREAM && k.phase == TWsPhase::kListening &&
                      (events & FD_ACCEPT) != 0;
    // Conditions that hold now are posted again. A descriptor new to the thread's epoll
    // is reported there with them (edge-triggered, it is ready from the start), at the
    // thread's next look, ahead of anything that arrives later; one already watched gets
    // no new edge, so its state is read now.
    added = thread != 0 && thread != oldThread;
    if (!added && events != 0) WsAssess(k, WsPollNow(k.fd), posts);
    outThread = WsNeedsOut(k);  // EPOLLOUT where needed: a new registration has it at once
    watchEvents = WatchEvents(k);
  }
  if (oldThread != 0 && oldThread != thread) UnwatchFd(oldThread, c.Fd());
  if (outThread != 0 && !added) WsWatchOut(outThread, c.Fd(), k);
  if (added && !WatchFd(thread, c.Fd(), watchEvents, &k)) {
    const int err = WsaErrorFromErrno(errno);
    auto lock = c.Lock();
    if (c.Live()) {
      k.events = 0;
      k.watchThread = 0;
    }
    return WsFail(err);
  }
  {
    // A closesocket on another thread may have unwatched before the watch above.
    auto lock = c.Lock();
    if (!c.Live() && thread != 0) {
      lock.unlock();
      UnwatchFd(thread, c.Fd());
      return WsFail(WSAENOTSOCK);
    }
  }
  posts.Send();
  return 0;
}

}  // namespace nuv::winsock
