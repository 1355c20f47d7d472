// TCustomWSocket: construction, destruction, defaults, state changes, the property
// writers with their refusals, adoption of an accepted handle, thread moves, and the two
// reporting operations every socket-level failure passes through.
#include <nuv/WSocket/CustomWSocket.h>

#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/platform/rtl/StrUtils.h>

namespace nuv {

// Clears the activity stamps of an earlier session, so 0 means nothing sent or received since this
// connection began.
void TWSocketCounter::MarkConnected() {
  LastReceiveTicks = 0;
  LastSendTicks = 0;
  ConnectedTicks = GetTickCount();
  ConnectedTime = Now();
}

// ---- construction and destruction ----------------------------------------------------

TCustomWSocket::TCustomWSocket(TComponent* owner) : TNuvWndControl(owner) {
  hSocket_ = INVALID_SOCKET;
  AllocateSocketHWnd();
  bufHandler_.SetBufSize(DefaultBufSize);
  bufferedByteCount_ = 0;
  // Moves state_ from wsInvalidState to wsClosed, which DestroySocket relies on to tell a set-up
  // socket from one that never got this far.
  AssignDefaultValue();
  WinsockAddUser();
}

TCustomWSocket::~TCustomWSocket() {
  // Must come before cold_ goes: a running lookup may still write into the buffer held there until
  // it is cancelled.
  DestroySocket();
  cold_.reset();
  // Our FreeMsgHandlers must release our numbers; the base destructor would only reach its own.
  FinalCleanup(true);
}

void TCustomWSocket::DestroySocket() {
  if (socketDestroyed_) return;
  // Set before any work, so a nested or second call returns at once and the Winsock user is not
  // released twice.
  socketDestroyed_ = true;
  Destroying();  // so the close below fires no OnSessionClosed and the cancel no event
  // A failing cancel is swallowed so that the handle below still gets closed.
  try {
    CancelDnsLookup();
  } catch (...) {
  }
  // Still in the initial state, so there is no handle to close and no Winsock user to give back.
  if (state_ == wsInvalidState) return;
  if (state_ != wsClosed) {
    // A destructor must not throw; a failing closesocket has already dropped the handle.
    try {
      Close();
    } catch (...) {
    }
  }
  // Comes after the close, since closesocket needs Winsock still started.
  WinsockReleaseUser();
}

void TCustomWSocket::AllocateSocketHWnd() { AllocateHWnd(); }

void TCustomWSocket::DeallocateSocketHWnd() { DeallocateHWnd(); }

// The 6 must match the numbers taken in AllocateMsgHandlers; adding a message means changing this
// count, the allocation and the release together.
int TCustomWSocket::MsgHandlersCount() { return TNuvWndControl::MsgHandlersCount() + 6; }

void TCustomWSocket::AllocateMsgHandlers() {
  TNuvWndControl::AllocateMsgHandlers();
  msgAsyncSelect_ = wndHandler_->AllocateMsgHandler(this);
  msgLookupDone_ = wndHandler_->AllocateMsgHandler(this);
  msgReverseLookupDone_ = wndHandler_->AllocateMsgHandler(this);
  msgCloseDelayed_ = wndHandler_->AllocateMsgHandler(this);
  msgTestException_ = wndHandler_->AllocateMsgHandler(this);
  msgLineData_ = wndHandler_->AllocateMsgHandler(this);
}

// Releases in the opposite order to the allocation, own numbers first and the base's last. Without
// a window handler there is nothing of ours to release.
void TCustomWSocket::FreeMsgHandlers() {
  if (wndHandler_ != nullptr) {
    wndHandler_->FreeMsgHandler(msgAsyncSelect_);
    wndHandler_->FreeMsgHandler(msgLookupDone_);
    wndHandler_->FreeMsgHandler(msgReverseLookupDone_);
    wndHandler_->FreeMsgHandler(msgCloseDelayed_);
    wndHandler_->FreeMsgHandler(msgTestException_);
    wndHandler_->FreeMsgHandler(msgLineData_);
  }
  TNuvWndControl::FreeMsgHandlers();
}

// Writes the fields directly: hSocket_ is forgotten without being closed and state_ changes
// without OnChangeState, so the handle must already be closed or never opened.
void TCustomWSocket::AssignDefaultValue() {
  sin_ = {};
  sin_.sin_family = AF_INET;
  addrFamily_ = AF_INET;
  // Only the flags are cleared. The texts of Addr and Port stay readable, and setting the same
  // text again is no longer skipped by SetRemoteText.
  portAssigned_ = false;
  addrAssigned_ = false;
  addrResolved_ = false;
  portResolved_ = false;
  protoResolved_ = false;
  localPortResolved_ = false;
  protoAssigned_ = true;
  protoNumber_ = IPPROTO_TCP;
  socketType_ = SOCK_STREAM;
  // Without the block there is nothing to reset, because the defaults read in its place hold these
  // same values. The address family and keep-alive settings are left as they are.
  if (cold_) {
    TColdState& c = *cold_;
    if (c.inet6) c.inet6->nextAddrs.clear();
    c.proto = "tcp";
    c.localPort = "0";
    c.localAddr = "0.0.0.0";
    // Linger off: a close of a connected socket ends gracefully in the background. Linger
    // on with 0 seconds would reset every connection at close and lose data still in flight.
    c.lingerOnOff = wsLingerOff;
    c.lingerTimeout = 0;
    c.flushTimeout = 60;
  }
  hSocket_ = INVALID_SOCKET;
  readFollowUp_ = INVALID_SOCKET;
  ClearEndOfData();
  selectEvent_ = 0;
  state_ = wsClosed;
  allSent_ = true;
  paused_ = false;
  closeInvoked_ = false;
}

// Callable on a const socket because cold_ is mutable; DnsResultList, for one, may create the
// block.
TCustomWSocket::TColdState& TCustomWSocket::Cold() const {
  if (!cold_) cold_ = std::make_unique<TColdState>();
  return *cold_;
}

TCustomWSocket::TRemoteBlock& TCustomWSocket::Remote() {
  if (!remote_) remote_ = std::make_unique<TRemoteBlock>();
  return *remote_;
}

const std::string& TCustomWSocket::EmptyText() {
  // Never destroyed, like the defaults below: a socket may go in a static destructor
  // that runs after this one would have.
  static const std::string* const empty = new std::string;
  return *empty;
}

// Takes ownership; a block set earlier is destroyed.
void TCustomWSocket::SetColdLayer(std::unique_ptr<TColdLayer> block) { Remote().layer = std::move(block); }

int TCustomWSocket::ColdSyncTimeout() const { return ColdOrDefaults().syncTimeout; }
void TCustomWSocket::SetColdSyncTimeout(int value) { Cold().syncTimeout = value; }
DWORD TCustomWSocket::ColdSyncTimeStop() const { return ColdOrDefaults().syncTimeStop; }
void TCustomWSocket::SetColdSyncTimeStop(DWORD value) { Cold().syncTimeStop = value; }

const TCustomWSocket::TColdState& TCustomWSocket::ColdOrDefaults() const {
  static const TColdState* const defaults = new TColdState;
  return cold_ ? *cold_ : *defaults;
}

void TCustomWSocket::ChangeState(TSocketState newState) {
  const TSocketState old = state_;
  // Stored before the event, so a handler that reads State sees the new value. Setting the current
  // state again fires nothing.
  state_ = newState;
  if (old != newState) TriggerChangeState(old, newState);
}

void TCustomWSocket::TriggerChangeState(TSocketState oldState, TSocketState newState) {
  if (OnChangeState) OnChangeState(this, oldState, newState);
}

void TCustomWSocket::CreateCounter() {
  TColdState& c = Cold();
  // Destroys the old counter before the factory runs; if the factory throws, Counter gives nullptr
  // and not the stale object.
  c.counter.reset();
  c.counter.reset(c.counterClass());
}

// ---- property writers -------------------------------------------------------------------

void TCustomWSocket::SetRemoteText(std::string& field, bool& assigned, bool& resolved,
                                   const std::string& value, const char* refusal) {
  // Comes before the state check, so repeating the current text on an open socket is no error. The
  // comparison is with the untrimmed value: " 80" differs from a stored "80" and is refused while
  // open.
  if (assigned && value == field) return;
  if (state_ != wsClosed) {
    RaiseException(refusal);
    // RaiseException returns when OnError is assigned, so the field has to be protected by leaving
    // here.
    return;
  }
  field = Trim(value);
  if (!field.empty()) {
    // Makes the next connection resolve the new text and not reuse the old result.
    resolved = false;
    assigned = true;
  } else {
    assigned = false;  // the resolved flag is left as it is
  }
}

void TCustomWSocket::SetAddr(const std::string& value) {
  SetRemoteText(Remote().addr, addrAssigned_, addrResolved_, value,
                "Cannot change Addr if not closed");
}

void TCustomWSocket::SetPort(const std::string& value) {
  SetRemoteText(Remote().port, portAssigned_, portResolved_, value,
                "Cannot change Port if not closed");
}

void TCustomWSocket::SetProto(const std::string& value) {
  if (protoAssigned_ && value == Proto()) return;  // no block for the default text
  SetRemoteText(Cold().proto, protoAssigned_, protoResolved_, value,
                "Cannot change Proto if not closed");
}

void TCustomWSocket::SetLocalPort(const std::string& value) {
  // Unlike SetRemoteText, this refuses even an unchanged value while the socket is open.
  if (state_ != wsClosed) {
    RaiseException("Cannot change LocalPort if not closed");
    return;
  }
  Cold().localPort = value;
  localPortResolved_ = false;
}

void TCustomWSocket::SetSocketFamily(TSocketFamily value) {
  // An unchanged family is accepted in any state and does not create the IPv6 block.
  if (value == SocketFamily()) return;
  if (state_ != wsClosed) {
    RaiseException("Cannot change SocketFamily if not closed");
    return;
  }
  Inet6().family = value;
  addrResolved_ = false;  // Addr is resolved again, for the new family
}

void TCustomWSocket::SetLocalAddr(const std::string& value) {
  if (state_ != wsClosed) {
    RaiseException("Cannot change LocalAddr if not closed");
    return;
  }
  // Empty text selects the IPv4 wildcard address, meaning all interfaces.
  Cold().localAddr = value.empty() ? std::string("0.0.0.0") : value;
}

// ---- the local end --------------------------------------------------------------------

namespace {

// The states in which GetXPort and GetXAddr ask for the local address; in others, wsConnecting
// included, they return the text "error".
bool LocalEndInUse(TSocketState s) { return s == wsBound || s == wsConnected || s == wsListening; }

}  // namespace

// Room for an address of either family: the port has the same place in both.
std::string TCustomWSocket::GetXPort() {
  if (!LocalEndInUse(state_)) return "error";
  SOCKADDR_STORAGE a{};
  int len = sizeof(a);
  if (WSocket_getsockname(hSocket_, reinterpret_cast<SOCKADDR*>(&a), &len) != 0) return "error";
  return PortText(reinterpret_cast<const SOCKADDR_IN&>(a));
}

std::string TCustomWSocket::GetXAddr() {
  if (!LocalEndInUse(state_)) return "error";
  SOCKADDR_STORAGE a{};
  int len = sizeof(a);
  // A failure shows only in the returned text: it does not go through SocketError, so neither
  // OnError nor an exception follows.
  if (WSocket_getsockname(hSocket_, reinterpret_cast<SOCKADDR*>(&a), &len) != 0) return "error";
  const std::string text = AddressText(a);
  return text.empty() ? std::string("error") : text;
}

// ---- adopting a connected handle -----------------------------------------------------

void TCustomWSocket::Dup(SOCKET newHSocket) {
  if (newHSocket == 0 || newHSocket == INVALID_SOCKET) {
    // SocketError takes its code from the thread's last Winsock error, so the refusal has to put
    // one there first.
    WSocket_WSASetLastError(WSAEINVAL);
    SocketError("Dup");
    return;
  }
  // Closes the socket's own handle directly: OnChangeState fires, but OnSessionClosed does not.
  if (state_ != wsClosed) {
    const int r = WSocket_closesocket(hSocket_);
    hSocket_ = INVALID_SOCKET;
    if (r != 0) {
      SocketError("Dup (closesocket)");
      return;
    }
    ChangeState(wsClosed);
  }
  hSocket_ = newHSocket;
  ClearEndOfData();
  if (!ReadBufferSizes()) return;
  if (componentOptions_.Contains(wsoTcpNoDelay) && !ApplyTcpNoDelay()) return;
  ApplyLinger();
  ApplyKeepAlive();
  // FD_CONNECT is not in the mask because the handle is already connected.
  selectEvent_ = DupEventMask;
  // Replaces any event selection the handle inherited from its listening socket, so its messages
  // come to this window.
  if (WSocket_WSAAsyncSelect(hSocket_, Handle(), msgAsyncSelect_, selectEvent_) != 0) {
    SocketError("WSAAsyncSelect");
    return;
  }
  // Notifications arrive through the message loop, so the state is wsConnected before the first of
  // them is handled.
  DupConnected();
}

bool TCustomWSocket::ReadBufferSizes() {
  int size = 0;
  int len = sizeof(size);
  if (WSocket_Guarded_getsockopt(hSocket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size),
                                 &len) != 0) {
    SocketError("getsockopt(SO_SNDBUF)");
    return false;
  }
  sndBufSize_ = size;
  // getsockopt overwrites len with the size it returned, so it is set again for the second call.
  len = sizeof(size);
  if (WSocket_Guarded_getsockopt(hSocket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size),
                                 &len) != 0) {
    SocketError("getsockopt(SO_RCVBUF)");
    return false;
  }
  rcvBufSize_ = size;
  return true;
}

void TCustomWSocket::DupConnected() {
  if (TWSocketCounter* c = Counter()) c->MarkConnected();
  // Zeroed before ChangeState, so an OnChangeState handler sees the counts of the new session. The
  // counter is stamped only if CreateCounter has made one.
  readCount_ = 0;
  writeCount_ = 0;
  ChangeState(wsConnected);
}

// ---- thread moves ------------------------------------------------------------------------

void TCustomWSocket::ThreadAttach() {
  // The base goes first so that Handle gives the window the events are to go to. selectEvent_
  // survives ThreadDetach, which lets the same mask be restored here.
  TNuvWndControl::ThreadAttach();
  if (hSocket_ != INVALID_SOCKET)
    WSocket_WSAAsyncSelect(hSocket_, Handle(), msgAsyncSelect_, selectEvent_);
}

void TCustomWSocket::ThreadDetach() {
  // An event mask of 0 stops the notifications. It is done before the base detaches, while Handle
  // still names the old window, and only on the thread that owns it.
  if (GetCurrentThreadId() == ThreadId() && hSocket_ != INVALID_SOCKET)
    WSocket_WSAAsyncSelect(hSocket_, Handle(), 0, 0);
  readFollowUp_ = INVALID_SOCKET;  // the window's queued records go with it
  TNuvWndControl::ThreadDetach();
}

void TCustomWSocket::Notification(TComponent* component, TOperation operation) {
  TNuvWndControl::Notification(component, operation);
  // The logger is being destroyed and is not owned here; keeping the pointer would leave it
  // dangling.
  if (operation == TOperation::opRemove && component != nullptr && component == nuvLogger_)
    nuvLogger_ = nullptr;
}

// ---- time values -----------------------------------------------------------------------

bool TCustomWSocket::TimeValIsSet(const TTimeVal& t) { return t.tv_sec != 0 || t.tv_usec != 0; }

void TCustomWSocket::TimeValClear(TTimeVal& t) {
  t.tv_sec = 0;
  t.tv_usec = 0;
}

// With equal false the question is whether the two differ: {1, 0} against {2, 0} gives true.
bool TCustomWSocket::TimeValCompare(const TTimeVal& t, const TTimeVal& u, bool equal) {
  return (t.tv_sec == u.tv_sec && t.tv_usec == u.tv_usec) == equal;
}

// ---- reporting ---------------------------------------------------------------------------

void TCustomWSocket::SocketError(const std::string& sockfunc) {
  // Read first, because the closesocket and the handlers below can change the thread's last error.
  const int err = WSocket_WSAGetLastError();
  const std::string line =
      SocketErrorDesc(err) + " (#" + std::to_string(err) + " in " + sockfunc + ")";
  if (err == WSAECONNRESET || err == WSAENOTCONN) {
    // The connection is gone: drop the handle, then tell, before the report.
    WSocket_closesocket(hSocket_);
    // Cleared before the event, so an OnSessionClosed handler finds no handle to use or close
    // again.
    hSocket_ = INVALID_SOCKET;
    if (state_ != wsClosed) TriggerSessionClosed(static_cast<WORD>(err));
    // Fires OnChangeState only if the OnSessionClosed handler has not already brought the state to
    // wsClosed.
    ChangeState(wsClosed);
  }
  // Stored after the close events, so what their handlers do cannot replace it, and before the
  // report, so OnError can read it through LastError.
  lastError_ = err;
  RaiseException(line);
}

// With OnError assigned, the handler replaces the exception and msg is not passed on, so callers
// must handle both a return and a throw.
void TCustomWSocket::RaiseException(const std::string& msg) {
  if (OnError) {
    TriggerError();
    return;
  }
  throw ESocketException(msg);
}

void TCustomWSocket::TriggerError() {
  if (OnError) OnError(this);
}

}  // namespace nuv
