// TCustomWSocket's event engine: the window procedure, network notifications, the
// data-available loop, the receive calls, and every way a socket is closed.
//
// Handlers run inside these routines and may close, abort or reopen the socket they run
// for. After every trigger the code checks that the handle it works for is still the
// socket's before going on.
#include <nuv/WSocket/CustomWSocket.h>

#include <nuv/WSocket/WSocketBinding.h>

namespace nuv {

namespace {

// Marks the read notification the data-available loop queues for itself; no network
// event has this bit.
constexpr WORD ReadFollowUpBit = 0x8000;

}  // namespace

void TCustomWSocket::WndProc(TMessage& msg) {
  try {
    if (msg.Msg == msgAsyncSelect_)
      HandleAsyncSelect(msg);
    else if (msg.Msg == msgLookupDone_)
      HandleLookupDone(msg);
    else if (msg.Msg == msgReverseLookupDone_)
      HandleReverseLookupDone(msg);
    else if (msg.Msg == msgCloseDelayed_)
      Close();
    else if (msg.Msg == msgTestException_)
      throw ESocketException("Test exception in WSocket");
    else
      TNuvWndControl::WndProc(msg);
  } catch (Exception& e) {
    HandleBackGroundException(e);
  }
}

// The base's background-exception handling calls this when CanClose stays true: by
// default an exception escaping a handler aborts the connection.
void TCustomWSocket::AbortComponent() { Abort(); }

// ---- notifications ------------------------------------------------------------------

void TCustomWSocket::HandleAsyncSelect(TMessage& msg) {
  WORD events = WSAGetSelectEvent(msg.LParam);
  if (events & ReadFollowUpBit) {
    // The loop's own follow-up: from here on it is a read notification like the others.
    if (msg.WParam == readFollowUp_) readFollowUp_ = INVALID_SOCKET;
    events = static_cast<WORD>(events & ~ReadFollowUpBit);
    msg.LParam = WSAMakeSelectReply(events, WSAGetSelectError(msg.LParam));
  } else if ((events & FD_READ) && msg.WParam == readFollowUp_) {
    // The binding posts one after every read that leaves bytes waiting; while the
    // follow-up is queued, serving these too would give the socket a turn for each.
    events = static_cast<WORD>(events & ~FD_READ);
  }
  // A notification for a handle since closed or replaced, or one queued before Pause.
  // Send posts with the handle it had; a close inside it leaves INVALID_SOCKET there.
  if (msg.WParam != hSocket_ || hSocket_ == INVALID_SOCKET || paused_) return;
  // One record may carry several events; once a handler has closed or paused the socket,
  // the remaining ones are as stale as a later record would be.
  auto current = [&] { return msg.WParam == hSocket_ && !paused_; };
  if (events & FD_CONNECT) Do_FD_CONNECT(msg);
  if ((events & FD_READ) && current()) Do_FD_READ(msg);
  if ((events & FD_WRITE) && current()) Do_FD_WRITE(msg);
  if ((events & FD_ACCEPT) && current()) Do_FD_ACCEPT(msg);
  if ((events & FD_CLOSE) && current()) Do_FD_CLOSE(msg);
}

void TCustomWSocket::Do_FD_CONNECT(TMessage& msg) {
  if (state_ == wsConnected) return;
  const WORD err = WSAGetSelectError(msg.LParam);
  if (err != 0 && ConnectNextAddress()) return;
  ChangeState(wsConnected);
  NotifySessionConnected(err);
  if (err != 0 && state_ != wsClosed) Close();
}

void TCustomWSocket::Do_FD_READ(TMessage& msg) {
  const WORD err = WSAGetSelectError(msg.LParam);
  if (state_ != wsConnected) {
    // The data came before the connect notification.
    ChangeState(wsConnected);
    NotifySessionConnected(err);
    if (msg.WParam != hSocket_) return;
  }
  ASyncReceive(err, componentOptions_, true);
}

void TCustomWSocket::Do_FD_WRITE(TMessage& msg) {
  TryToSend();
  const SOCKET socket = hSocket_;
  NoteSendBufferLevel();
  if (hSocket_ != socket) return;  // the limit's handler closed the socket
  if (allSent_) TriggerDataSent(WSAGetSelectError(msg.LParam));
}

void TCustomWSocket::Do_FD_ACCEPT(TMessage& msg) {
  TriggerSessionAvailable(WSAGetSelectError(msg.LParam));
}

void TCustomWSocket::Do_FD_CLOSE(TMessage& msg) {
  if (state_ == wsConnecting || hSocket_ == INVALID_SOCKET) return;
  // Whatever is still waiting is delivered first, always with the loop and all of it.
  ASyncReceive(0, componentOptions_.Without(wsoNoReceiveLoop), false);
  // A handler that closed the socket has already reported the session's end.
  if (msg.WParam != hSocket_) return;
  if (!closeInvoked_) {
    closeInvoked_ = true;
    TriggerSessionClosed(WSAGetSelectError(msg.LParam));
  }
  if (msg.WParam == hSocket_ && state_ != wsClosed) Close();
}

void TCustomWSocket::ASyncReceive(WORD errCode, TWSocketOptions options, bool bounded) {
  const SOCKET socket = hSocket_;
  const std::int64_t readBefore = receivedBytes_;
  // The turn's time counts from its first round: a slow first round followed by fast ones
  // must not keep a flooding peer's turn going while others wait.
  const std::uint64_t started = bounded ? GetTickCount64() : 0;
  int rounds = 0;
  bool more = true;
  while (more) {
    lastError_ = 0;
    try {
      if (!TriggerDataAvailable(errCode)) {
        // Nobody takes the data: read it away so the connection stays usable.
        char scratch[DiscardBufferSize];
        if (RecvRaw(scratch, DiscardBufferSize, 0) == SOCKET_ERROR) {
          lastError_ = WSocket_WSAGetLastError();
          if (lastError_ == WSAEWOULDBLOCK) {
            lastError_ = 0;
            break;
          }
        }
      }
      if (options.Contains(wsoNoReceiveLoop)) break;
      if (hSocket_ != socket) break;  // the handler closed or replaced the socket
      if (lastError_ != 0) {
        more = false;
        if (lastError_ == -1) lastError_ = 0;
      } else if (receiveEnded_ || deliveryEnded_) {
        more = false;  // nothing follows the end of data
      } else {
        DWORD waiting = 0;
        if (WSocket_ioctlsocket(hSocket_, static_cast<LONG>(FIONREAD), &waiting) == SOCKET_ERROR) {
          lastError_ = WSocket_WSAGetLastError();
          more = false;
        } else if (waiting == 0) {
          more = false;
        } else if (bounded && (++rounds >= ReceiveLoopRounds ||
                               receivedBytes_ - readBefore >= ReceiveLoopBytes ||
                               GetTickCount64() - started >= ReceiveLoopMs)) {
          // Enough for one turn: the rest comes from a notification behind the thread's
          // other work (a paused socket gets one from Resume).
          more = false;
          if (!paused_) QueueReadFollowUp();
        }
      }
    } catch (...) {
      // A handler's exception only ends the loop; it does not reach OnBgException.
      more = false;
    }
  }
}

void TCustomWSocket::QueueReadFollowUp() {
  if (readFollowUp_ == hSocket_) return;  // one is queued already
  if (PostMessage(Handle(), msgAsyncSelect_, hSocket_,
                  WSAMakeSelectReply(FD_READ | ReadFollowUpBit, 0)) != 0)
    readFollowUp_ = hSocket_;
}

// ---- triggers ---------------------------------------------------------------------------

bool TCustomWSocket::TriggerDataAvailable(WORD errCode) {
  if (!OnDataAvailable) return false;
  OnDataAvailable(this, errCode);
  return true;
}

void TCustomWSocket::TriggerSessionAvailable(WORD errCode) {
  if (OnSessionAvailable) OnSessionAvailable(this, errCode);
}

void TCustomWSocket::NotifySessionConnected(WORD errCode) {
  if (TWSocketCounter* c = Counter(); c && socketType_ == SOCK_STREAM && errCode == 0)
    c->MarkConnected();
  TriggerSessionConnected(errCode);
}

void TCustomWSocket::TriggerSessionConnected(WORD errCode) {
  readCount_ = 0;
  writeCount_ = 0;
  if (OnSessionConnected) OnSessionConnected(this, errCode);
}

void TCustomWSocket::TriggerSessionClosed(WORD errCode) {
  if (OnSessionClosed) OnSessionClosed(this, errCode);
}

// ---- receiving ----------------------------------------------------------------------------

int TCustomWSocket::RcvdCount() {
  if (HasState(csDesigning)) return -1;
  DWORD waiting = 0;
  if (WSocket_ioctlsocket(hSocket_, static_cast<LONG>(FIONREAD), &waiting) == SOCKET_ERROR) {
    SocketError("ioctlSocket");
    return -1;
  }
  return static_cast<int>(waiting);
}

int TCustomWSocket::RecvRaw(void* buffer, int bufferSize, int flags) {
  const int r = WSocket_recv(hSocket_, static_cast<char*>(buffer), bufferSize, flags);
  if (r > 0) {
    receivedBytes_ += r;
    if (TWSocketCounter* c = Counter()) c->LastReceiveTicks = GetTickCount();
  } else if (r == 0 && bufferSize > 0 && socketType_ == SOCK_STREAM && (flags & MSG_OOB) == 0) {
    receiveEnded_ = true;
  }
  return r;
}

int TCustomWSocket::RecvFromRaw(SOCKET s, void* buffer, int bufferSize, int flags,
                                SOCKADDR_IN& from, int& fromLen) {
  const int r = WSocket_recvfrom(s, static_cast<char*>(buffer), bufferSize, flags,
                                 reinterpret_cast<SOCKADDR*>(&from), &fromLen);
  if (r > 0) receivedBytes_ += r;
  return r;
}

int TCustomWSocket::Receive(void* buffer, int bufferSize) {
  const int r = RecvRaw(buffer, bufferSize, 0);
  if (r < 0)
    lastError_ = WSocket_WSAGetLastError();
  else
    readCount_ += r;
  return r;
}

std::string TCustomWSocket::ReceiveRawStr() {
  int n = RcvdCount();
  if (n < 0) return std::string();
  if (n == 0) n = 255;  // try a read even when nothing is reported
  std::string s(static_cast<std::size_t>(n), '\0');
  const int r = Receive(s.data(), n);
  if (r < 1) return std::string();
  s.resize(static_cast<std::size_t>(r));
  return s;
}

std::string TCustomWSocket::ReceiveStr() { return ReceiveRawStr(); }

int TCustomWSocket::ReceiveFromAddr(void* buffer, int bufferSize, SOCKADDR_STORAGE& from,
                                    int& fromLen) {
  // The record goes on as Winsock's callers pass one: its bytes are only written by the
  // call, which is told their room in fromLen.
  return ReceiveFrom(buffer, bufferSize, reinterpret_cast<SOCKADDR_IN&>(from), fromLen);
}

int TCustomWSocket::ReceiveFrom(void* buffer, int bufferSize, SOCKADDR_IN& from, int& fromLen) {
  const int r = RecvFromRaw(hSocket_, buffer, bufferSize, 0, from, fromLen);
  if (r < 0)
    lastError_ = WSocket_WSAGetLastError();
  else
    readCount_ += r;
  return r;
}

// ---- closing ------------------------------------------------------------------------------

void TCustomWSocket::Close() { InternalClose(true, 0); }

void TCustomWSocket::Abort() { InternalAbort(0); }

void TCustomWSocket::InternalAbort(WORD errCode) {
  CancelDnsLookup();
  DeleteBufferedData();
  if (state_ == wsConnected && protoNumber_ == IPPROTO_TCP) {
    if (cold_) cold_->lingerOnOff = wsLingerOff;  // the default otherwise
    ApplyLinger();
  }
  InternalClose(false, errCode);
}

void TCustomWSocket::InternalClose(bool shutdown, WORD errCode) {
  if (hSocket_ == INVALID_SOCKET) {
    if (state_ != wsClosed) {
      ChangeState(wsClosed);
      AssignDefaultValue();
    }
    return;
  }
  if (state_ == wsClosed) return;
  // After the peer's end of data, with nothing left unread, a close without linger sends
  // the same end of data as a shutdown would.
  if (shutdown && !(receiveEnded_ && LingerOnOff() != wsLingerOn)) Shutdown(SD_SEND);
  const SOCKET socket = hSocket_;
  while (WSocket_closesocket(socket) != 0) {
    lastError_ = WSocket_WSAGetLastError();
    if (lastError_ == WSAEWOULDBLOCK) {
      // Lingering: let the thread's other work run meanwhile. Its handlers may close us.
      MessagePump();
      if (hSocket_ != socket) return;
      continue;
    }
    if (lastError_ == WSANOTINITIALISED) break;
    hSocket_ = INVALID_SOCKET;
    SocketError("Disconnect (closesocket)");
    return;
  }
  hSocket_ = INVALID_SOCKET;
  ChangeState(wsClosed);
  if (hSocket_ != INVALID_SOCKET) return;  // OnChangeState opened a new session
  if (!HasState(csDestroying) && !closeInvoked_) {
    closeInvoked_ = true;
    TriggerSessionClosed(errCode);
    if (hSocket_ != INVALID_SOCKET) {
      // OnSessionClosed opened a new session: keep it, and let it report its own end.
      closeInvoked_ = false;
      return;
    }
  }
  try {
    AssignDefaultValue();
  } catch (...) {
  }
}

bool TCustomWSocket::CloseDelayed() { return PostMessage(Handle(), msgCloseDelayed_, 0, 0) != 0; }

void TCustomWSocket::Shutdown(int how) {
  if (LogOptionEnabled(loWsockInfo))
    WriteDebugLog(loWsockInfo, ObjectIdentity() + " TCustomWSocket.Shutdown " +
                                   std::to_string(how) + " " + std::to_string(hSocket_));
  if (hSocket_ != INVALID_SOCKET) WSocket_shutdown(hSocket_, how);
}

int TCustomWSocket::Pause() {
  paused_ = true;
  return WSocket_WSAAsyncSelect(hSocket_, Handle(), 0, 0);
}

int TCustomWSocket::Resume() {
  paused_ = false;
  return WSocket_WSAAsyncSelect(hSocket_, Handle(), msgAsyncSelect_, selectEvent_);
}

void TCustomWSocket::DrainUntilClosed() {
  while (hSocket_ != INVALID_SOCKET && state_ != wsClosed) {
    MessagePump();
    DWORD waiting = 0;
    if (WSocket_ioctlsocket(hSocket_, static_cast<LONG>(FIONREAD), &waiting) == SOCKET_ERROR) break;
    if (waiting > 0) TriggerDataAvailable(0);
    if (hSocket_ == INVALID_SOCKET) break;
    char scratch = 0;
    if (RecvRaw(&scratch, 1, 0) <= 0) {
      lastError_ = WSocket_WSAGetLastError();
      if (lastError_ != WSAEWOULDBLOCK) break;
    }
    MessagePump();
  }
}

}  // namespace nuv
