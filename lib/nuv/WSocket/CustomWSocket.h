/// @file
/// The asynchronous IPv4 socket component: TCP client and server ends, UDP with broadcast
/// and multicast, raw sockets; a send buffer, asynchronous lookups and socket options.
/// IPv6, or both families, when SocketFamily asks for it (TSocketFamily).
///
/// The socket never blocks. It asks the binding to post network events for its handle to
/// its hidden window (WSAAsyncSelect) and turns those messages into events. Everything,
/// events included, runs on the thread that owns the window (the constructing thread,
/// until ThreadDetach/ThreadAttach move it).
///
/// Layers derive from this class and override its virtuals by name. C++ notes for them:
/// - The base constructor and destructor only reach this class's virtuals. A layer that
///   resets fields of its own in AssignDefaultValue calls its reset in its own
///   constructor; a layer that reserves more message numbers re-allocates the window in
///   its constructor (DeallocateSocketHWnd, then AllocateSocketHWnd) and calls
///   FinalCleanup(true) in its destructor.
/// - A layer whose overrides must see the close of a socket being destroyed calls
///   DestroySocket() first thing in its destructor; it runs once, whoever calls it.
/// - Handlers may close, abort, reconnect or release the socket they run for: the code
///   after each trigger re-checks State and HSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nuv/Logger/Logger.h>
#include <nuv/WSockBuf/WSockBuf.h>
#include <nuv/WndControl/WndControl.h>
#include <nuv/platform/rtl/StringList.h>
#include <nuv/platform/winsock/Winsock.h>

namespace nuv {

enum TSocketState : std::uint8_t {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsSocksConnected,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed,
};

enum TSocketSendFlags : std::uint8_t { wsSendNormal, wsSendUrgent };
enum TSocketLingerOnOff : std::uint8_t { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum TSocketKeepAliveOnOff : std::uint8_t {
  wsKeepAliveOff,
  wsKeepAliveOnCustom,
  wsKeepAliveOnSystem,
};
enum TWSocketOption : std::uint8_t { wsoNoReceiveLoop, wsoTcpNoDelay, wsoSIO_RCVALL };

/// The address family a socket works in (SocketFamily).
/// - sfIPv4, the default: IPv4 only, everything as an IPv4 socket has always done; an IPv6
///   literal in Addr fails to resolve with WSAEAFNOSUPPORT (10047).
/// - sfIPv6: IPv6 only; Addr is an IPv6 literal ("::1", "fe80::1%eth0" with a scope by
///   interface name or number, brackets allowed) or a name with IPv6 addresses. A listener
///   on "::" takes IPv6 connections only.
/// - sfAny: both. A client tries the addresses of Addr in the order the resolver gives them,
///   each after the one before has failed to connect, and reports only the last failure; a
///   listener on "::" takes IPv4 connections too (its peers' addresses read as IPv4 text).
enum TSocketFamily : std::uint8_t { sfIPv4, sfIPv6, sfAny };

/// A set of TWSocketOption in one byte, bit n for the option of ordinal n.
class TWSocketOptions {
 public:
  constexpr TWSocketOptions() = default;
  constexpr TWSocketOptions(std::initializer_list<TWSocketOption> options) {
    for (const TWSocketOption o : options) bits_ = static_cast<std::uint8_t>(bits_ | Bit(o));
  }
  static constexpr TWSocketOptions FromBits(std::uint8_t bits) {
    TWSocketOptions s;
    s.bits_ = bits;
    return s;
  }
  constexpr std::uint8_t Bits() const { return bits_; }
  constexpr bool Contains(TWSocketOption o) const { return (bits_ & Bit(o)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TWSocketOptions With(TWSocketOption o) const {
    return FromBits(static_cast<std::uint8_t>(bits_ | Bit(o)));
  }
  constexpr TWSocketOptions Without(TWSocketOption o) const {
    return FromBits(static_cast<std::uint8_t>(bits_ & ~Bit(o)));
  }
  TWSocketOptions& Include(TWSocketOption o) { return *this = With(o); }
  TWSocketOptions& Exclude(TWSocketOption o) { return *this = Without(o); }
  friend constexpr bool operator==(TWSocketOptions, TWSocketOptions) = default;

 private:
  static constexpr std::uint8_t Bit(TWSocketOption o) { return static_cast<std::uint8_t>(1u << o); }
  std::uint8_t bits_ = 0;
};

/// Events. ErrCode is the Winsock error of the notification, 0 for success.
/// @{
using TDataAvailable = TNuvEvent<void(TObject* Sender, WORD ErrCode)>;
using TDataSent = TNuvEvent<void(TObject* Sender, WORD ErrCode)>;
using TSessionClosed = TNuvEvent<void(TObject* Sender, WORD ErrCode)>;
using TSessionAvailable = TNuvEvent<void(TObject* Sender, WORD ErrCode)>;
using TSessionConnected = TNuvEvent<void(TObject* Sender, WORD ErrCode)>;
using TDnsLookupDone = TNuvEvent<void(TObject* Sender, WORD ErrCode)>;
using TSendData = TNuvEvent<void(TObject* Sender, int BytesSent)>;
/// @}
/// Over: the unsent bytes have reached SendBufferLimit (true), or have fallen below half of
/// it again (false).
using TSendBufferLimit = TNuvEvent<void(TObject* Sender, bool Over)>;
using TChangeState =
    TNuvEvent<void(TObject* Sender, TSocketState OldState, TSocketState NewState)>;

/// Activity time stamps of one session; created only by CreateCounter.
class TWSocketCounter : public TObject {
 public:
  const char* ClassName() const override { return "TWSocketCounter"; }
  virtual void MarkConnected();

  double ConnectedTime = 0;  ///< wall clock, days since 1899-12-30
  DWORD ConnectedTicks = 0;
  DWORD LastReceiveTicks = 0;
  DWORD LastSendTicks = 0;
};

/// The class CreateCounter instantiates: a factory for TWSocketCounter or a descendant.
using TWSocketCounterClass = TWSocketCounter* (*)();
template <class T>
TWSocketCounter* NewWSocketCounter() {
  return new T();
}

/// Seconds and microseconds, as the time-value helpers see them.
struct TTimeVal {
  std::int32_t tv_sec = 0;
  std::int32_t tv_usec = 0;
};

inline constexpr int LookupBufferSize = 1025;
/// The buffer of a lookup for a family other than IPv4: room for about 50 addresses.
inline constexpr int AddrInfoLookupBufferSize = 4096;
inline constexpr int DiscardBufferSize = 1024;
/// The work of one read notification: after this many OnDataAvailable rounds, once this
/// many bytes have been read, or once the rounds have taken this many milliseconds (for
/// handlers that do much with few bytes), the data-available loop hands the thread back
/// and goes on from a read notification queued behind the others.
/// @{
inline constexpr int ReceiveLoopRounds = 16;
inline constexpr int ReceiveLoopBytes = 64 * 1024;
inline constexpr int ReceiveLoopMs = 5;
/// @}
/// The network events asked for by Connect, by Listen of a stream socket, by Listen of a
/// datagram or raw socket, and by Dup.
/// @{
inline constexpr LONG ConnectEventMask = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;     // 0x33
inline constexpr LONG ListenEventMask = FD_ACCEPT | FD_CLOSE;                            // 0x28
inline constexpr LONG DatagramListenEventMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;  // 0x2B
inline constexpr LONG DupEventMask = FD_READ | FD_WRITE | FD_CLOSE;                      // 0x23
/// @}

/// @copydoc nuv/WSocket/CustomWSocket.h
class TCustomWSocket : public TNuvWndControl {
 public:
  explicit TCustomWSocket(TComponent* owner);
  ~TCustomWSocket() override;
  const char* ClassName() const override { return "TCustomWSocket"; }

  // ---- virtual operations, in slot order ---------------------------------------------
  virtual void SetNuvLogger(TNuvLogger* value);

 protected:
  virtual void WriteDebugLog(TLogOption logOption, const std::string& msg);
  virtual bool LogOptionEnabled(TLogOption logOption);
  virtual void AllocateSocketHWnd();
  virtual void DeallocateSocketHWnd();
  virtual void TryToSend();
  virtual void AssignDefaultValue();
  virtual void InternalClose(bool shutdown, WORD errCode);
  virtual void InternalAbort(WORD errCode);

 public:
  virtual void SetPort(const std::string& value);
  virtual void SetProto(const std::string& value);
  virtual int RcvdCount();
  virtual void SetBufSize(int value);
  virtual int BufSize();
  virtual void SetRcvBufSize(int size);
  virtual void SetSndBufSize(int size);

 protected:
  virtual void BindSocket();
  virtual int RealSend(const void* data, int len);
  virtual void RaiseException(const std::string& msg);
  virtual bool TriggerDataAvailable(WORD errCode);
  virtual void TriggerSessionAvailable(WORD errCode);
  virtual void NotifySessionConnected(WORD errCode);
  virtual void TriggerSessionConnected(WORD errCode);
  virtual void TriggerSessionClosed(WORD errCode);
  virtual void TriggerDataSent(WORD errCode);
  virtual void TriggerChangeState(TSocketState oldState, TSocketState newState);
  virtual void TriggerDnsLookupDone(WORD errCode);
  virtual void TriggerError();
  virtual int RecvRaw(void* buffer, int bufferSize, int flags);
  virtual int RecvFromRaw(SOCKET s, void* buffer, int bufferSize, int flags, SOCKADDR_IN& from,
                          int& fromLen);
  virtual void Do_FD_CONNECT(TMessage& msg);
  virtual void Do_FD_READ(TMessage& msg);
  virtual void Do_FD_WRITE(TMessage& msg);
  virtual void Do_FD_ACCEPT(TMessage& msg);
  virtual void Do_FD_CLOSE(TMessage& msg);
  virtual void DupConnected();
  virtual void TriggerSendBufferLimit(bool over);
  /// Hands the send buffer's ready blocks to the binding in one gathered send call, as
  /// count pieces (blocks whose bytes are adjacent share one); the bytes taken, 0 or
  /// SOCKET_ERROR. Counts them as RealSend does, but leaves
  /// OnSendData to TryToSend, which raises it once per block. A layer that changes the
  /// bytes on their way out overrides this beside RealSend.
  virtual int RealSendBlocks(WSABUF* blocks, int count);

 public:
  virtual void Connect();
  virtual void Close();
  /// Closes later, from the message loop: the way a handler closes its own socket.
  virtual bool CloseDelayed();
  virtual void Abort();
  /// Sends the buffer out, pumping messages; no time limit.
  virtual void Flush();
  virtual void DrainUntilClosed();
  virtual void Listen();
  virtual SOCKET Accept();
  virtual int Receive(void* buffer, int bufferSize);
  virtual std::string ReceiveStr();
  virtual std::string ReceiveRawStr();
  virtual int ReceiveFrom(void* buffer, int bufferSize, SOCKADDR_IN& from, int& fromLen);
  /// ReceiveFrom and SendTo with a sender or destination of either family (IPv6 UDP).
  /// @{
  int ReceiveFromAddr(void* buffer, int bufferSize, SOCKADDR_STORAGE& from, int& fromLen);
  int SendToAddr(const SOCKADDR_STORAGE& dest, int destLen, const void* data, int len);
  /// @}
  /// Bytes accepted into the send buffer, or -1 after reporting "Send" on a socket that is
  /// not connected. Up to BufSize bytes sent behind an empty buffer skip the copy into it
  /// (and so TryToSend), with the same send call and events. While the buffer holds
  /// SendBufferLimit bytes or more, -1 with LastError WSAENOBUFS and nothing reported.
  virtual int Send(const void* data, int len);
  virtual int SendByte(BYTE b);
  virtual int SendTo(SOCKADDR_IN dest, int destLen, const void* data, int len);
  virtual int SendStr(const std::string& str);
  virtual void DnsLookup(const std::string& hostName);
  virtual void ReverseDnsLookup(const std::string& hostAddr);
  virtual void ReverseDnsLookupSync(const std::string& hostAddr);
  virtual void CancelDnsLookup();
  virtual std::string GetPeerAddr();
  virtual std::string GetPeerPort();
  virtual int GetPeerName(SOCKADDR_IN& name, int nameLen);
  virtual std::string GetXPort();
  virtual std::string GetXAddr();
  virtual bool TimeValIsSet(const TTimeVal& t);
  virtual void TimeValClear(TTimeVal& t);
  virtual bool TimeValCompare(const TTimeVal& t, const TTimeVal& u, bool equal);
  virtual int GetSockName(SOCKADDR_IN& name, int& nameLen);
  /// Adopts a connected handle (one returned by Accept): wsConnected, no OnSessionConnected.
  virtual void Dup(SOCKET newHSocket);
  virtual void Shutdown(int how);
  virtual int Pause();
  virtual int Resume();
  /// The buffer's own entry: takes the bytes whatever SendBufferLimit says (they count
  /// towards it; the next Send or write notification reports a crossing).
  virtual void PutDataInSendBuffer(const void* data, int len);
  virtual void CreateCounter();
  /// Joins or leaves a multicast group on a datagram socket in use: an IPv6 group on the
  /// interface MultiCastIfIndex (0: the group's scope, else the system's choice), an IPv4
  /// one on the interface of LocalAddr. False after reporting ("setsockopt(IPV6_JOIN_GROUP)",
  /// "setsockopt(IP_DROP_MEMBERSHIP)", ...).
  /// @{
  bool MultiCastJoin(const std::string& group);
  bool MultiCastLeave(const std::string& group);
  /// @}

  // ---- replaced operations of the component base --------------------------------------
  void WndProc(TMessage& msg) override;
  void AbortComponent() override;
  int MsgHandlersCount() override;
  void AllocateMsgHandlers() override;
  void FreeMsgHandlers() override;
  void ThreadAttach() override;
  void ThreadDetach() override;

  // ---- other operations ---------------------------------------------------------------
  int PutStringInSendBuffer(const std::string& str);
  /// Drops the unsent bytes; a socket over its SendBufferLimit is no longer, without an event.
  void DeleteBufferedData();

  // ---- properties -----------------------------------------------------------------------
  TSocketState State() const { return state_; }
  SOCKET HSocket() const { return hSocket_; }
  SOCKET AcceptedHSocket() const { return ColdOrDefaults().acceptedHSocket; }
  const std::string& DnsResult() const { return ColdOrDefaults().dnsResult; }
  TStringList* DnsResultList() const { return &Cold().dnsResultList; }
  int LastError() const { return lastError_; }
  void SetLastError(int v) { lastError_ = v; }

  const std::string& Addr() const { return remote_ ? remote_->addr : EmptyText(); }
  void SetAddr(const std::string& value);
  const std::string& Port() const { return remote_ ? remote_->port : EmptyText(); }
  const std::string& Proto() const { return ColdOrDefaults().proto; }
  const std::string& LocalAddr() const { return ColdOrDefaults().localAddr; }
  void SetLocalAddr(const std::string& value);
  const std::string& LocalPort() const { return ColdOrDefaults().localPort; }
  void SetLocalPort(const std::string& value);

  TSocketSendFlags SendFlags();
  void SetSendFlags(TSocketSendFlags value);
  TSocketLingerOnOff LingerOnOff() const { return ColdOrDefaults().lingerOnOff; }
  void SetLingerOnOff(TSocketLingerOnOff v) { Cold().lingerOnOff = v; }
  int LingerTimeout() const { return ColdOrDefaults().lingerTimeout; }
  void SetLingerTimeout(int v) { Cold().lingerTimeout = v; }
  TSocketKeepAliveOnOff KeepAliveOnOff() const { return ColdOrDefaults().keepAliveOnOff; }
  void SetKeepAliveOnOff(TSocketKeepAliveOnOff v) { Cold().keepAliveOnOff = v; }
  int KeepAliveTime() const { return ColdOrDefaults().keepAliveTime; }
  void SetKeepAliveTime(int v) { Cold().keepAliveTime = v; }
  int KeepAliveInterval() const { return ColdOrDefaults().keepAliveInterval; }
  void SetKeepAliveInterval(int v) { Cold().keepAliveInterval = v; }
  int ListenBacklog() const { return ColdOrDefaults().listenBacklog; }
  void SetListenBacklog(int v) { Cold().listenBacklog = v; }
  int FlushTimeout() const { return ColdOrDefaults().flushTimeout; }
  void SetFlushTimeout(int v) { Cold().flushTimeout = v; }
  bool MultiCast() const { return ColdOrDefaults().multiCast; }
  void SetMultiCast(bool v) { Cold().multiCast = v; }
  const std::string& MultiCastAddrStr() const { return ColdOrDefaults().multiCastAddrStr; }
  void SetMultiCastAddrStr(const std::string& v) { Cold().multiCastAddrStr = v; }
  int MultiCastIpTTL() const { return ColdOrDefaults().multiCastIpTTL; }
  void SetMultiCastIpTTL(int v) { Cold().multiCastIpTTL = v; }
  /// The address family (TSocketFamily); kept across a close, changed only while closed.
  /// @{
  TSocketFamily SocketFamily() const {
    return cold_ && cold_->inet6 ? cold_->inet6->family : sfIPv4;
  }
  void SetSocketFamily(TSocketFamily value);
  /// @}
  /// The interface (index, as if_nametoindex gives it) of IPv6 multicast: the one a
  /// datagram client sends on and a listener joins MultiCastAddrStr on; 0 for the
  /// system's choice. MultiCastIpTTL is the IPv6 hop limit too.
  /// @{
  DWORD MultiCastIfIndex() const {
    return cold_ && cold_->inet6 ? cold_->inet6->multiCastIfIndex : 0;
  }
  void SetMultiCastIfIndex(DWORD value) { Inet6().multiCastIfIndex = value; }
  /// @}
  /// AF_INET, or AF_INET6 while the socket works on an IPv6 address.
  int AddrFamily() const { return addrFamily_; }
  /// The IPv6 address in use, as Sin is the IPv4 one: a client's remote end, a listener's
  /// local end, then the peer of its last Accept. Zero when there is none.
  const SOCKADDR_IN6& Sin6() const;
  bool ReuseAddr() const { return ColdOrDefaults().reuseAddr; }
  void SetReuseAddr(bool v) { Cold().reuseAddr = v; }
  TWSocketOptions ComponentOptions() const { return componentOptions_; }
  void SetComponentOptions(TWSocketOptions v) { componentOptions_ = v; }
  int SndBufSize() const { return sndBufSize_; }
  int RcvBufSize() const { return rcvBufSize_; }
  /// Process-wide: the Winsock version asked for at the next start-up.
  /// @{
  BYTE ReqVerLow() const;
  void SetReqVerLow(BYTE value);
  BYTE ReqVerHigh() const;
  void SetReqVerHigh(BYTE value);
  /// @}
  TNuvLogger* NuvLogger() const { return nuvLogger_; }

  std::int64_t ReadCount() const { return readCount_; }
  std::int64_t WriteCount() const { return writeCount_; }
  TWSocketCounter* Counter() const { return cold_ ? cold_->counter.get() : nullptr; }
  TWSocketCounterClass CounterClass() const { return ColdOrDefaults().counterClass; }
  void SetCounterClass(TWSocketCounterClass v) { Cold().counterClass = v; }
  /// The send buffer, a part of the socket.
  /// @{
  TNuvBufferHandler* BufHandler() { return &bufHandler_; }
  const TNuvBufferHandler* BufHandler() const { return &bufHandler_; }
  /// @}
  bool AllSent() const { return allSent_; }
  int BufferedByteCount() const { return bufferedByteCount_; }
  /// Bytes; 0 (the default) for no limit. Once BufferedByteCount reaches it, Send refuses
  /// (see Send) and OnSendBufferLimit fires with true; once sending has brought the count
  /// below half of it, with false. A Send below the limit is taken whole, so the buffer
  /// holds at most the limit plus one Send.
  /// @{
  int SendBufferLimit() const { return sendBufferLimit_; }
  void SetSendBufferLimit(int value) { sendBufferLimit_ = value > 0 ? value : 0; }
  /// @}
  bool Paused() const { return paused_; }
  LONG SelectEvent() const { return selectEvent_; }
  int SocketType() const { return socketType_; }
  int ProtoNumber() const { return protoNumber_; }
  int PortNum() const { return portNum_; }
  int LocalPortNum() const { return localPortNum_; }
  const SOCKADDR_IN& Sin() const { return sin_; }
  HANDLE LookupHandle() const { return ColdOrDefaults().lookupHandle; }

  UINT MsgAsyncSelect() const { return msgAsyncSelect_; }
  UINT MsgLookupDone() const { return msgLookupDone_; }
  UINT MsgReverseLookupDone() const { return msgReverseLookupDone_; }
  UINT MsgCloseDelayed() const { return msgCloseDelayed_; }
  UINT MsgTestException() const { return msgTestException_; }
  UINT MsgLineData() const { return msgLineData_; }

 protected:
  void Notification(TComponent* component, TOperation operation) override;

  /// A block a layer keeps out of line (its owner is the socket), beside Addr and Port.
  struct TColdLayer {
    virtual ~TColdLayer() = default;
  };
  /// The layer's block, nullptr until SetColdLayer. Inline: TLS reaches its session
  /// through it on every read and write.
  TColdLayer* ColdLayer() const { return remote_ ? remote_->layer.get() : nullptr; }
  void SetColdLayer(std::unique_ptr<TColdLayer> block);
  /// Said by a layer that delivers the data itself (TLS) once its session has ended.
  void NoteDeliveryEnded() { deliveryEnded_ = true; }
  /// The synchronous waits' settings, kept with the rarely used state.
  int ColdSyncTimeout() const;
  void SetColdSyncTimeout(int value);
  DWORD ColdSyncTimeStop() const;
  void SetColdSyncTimeStop(DWORD value);

  /// Reports the calling thread's last Winsock error with the failed step's label.
  void SocketError(const std::string& sockfunc);
  void ChangeState(TSocketState newState);
  /// bounded: stop at the first of ReceiveLoopRounds, ReceiveLoopBytes and ReceiveLoopMs
  /// and queue a read notification for the rest; otherwise go on while bytes are waiting.
  void ASyncReceive(WORD errCode, TWSocketOptions options, bool bounded);
  /// True, with LastError WSAENOBUFS, for a send of len bytes (len > 0) while the buffer
  /// holds SendBufferLimit bytes or more.
  bool SendRefusedByLimit(int len);
  /// Fires OnSendBufferLimit when BufferedByteCount has crossed the limit or fallen below
  /// its half since the last call.
  void NoteSendBufferLevel();
  void TriggerSendData(int bytesSent);
  void HandleAsyncSelect(TMessage& msg);
  /// The common start of the lookups: refuses an unusable name with its message and
  /// 10022, cancels a running lookup silently and clears the results.
  bool BeginLookup(bool nameValid, const char* invalid);
  char* LookupBuffer();
  void HandleLookupDone(TMessage& msg);
  void HandleReverseLookupDone(TMessage& msg);
  /// SO_SNDBUF and SO_RCVBUF into SndBufSize and RcvBufSize; false after reporting.
  bool ReadBufferSizes();
  /// Port and Addr into Sin, unless already resolved; the resolvers' exceptions propagate.
  /// @{
  void ResolveRemotePort();
  void ResolveRemoteAddr();
  /// @}
  void ApplyKeepAlive();
  void ApplyLinger();
  bool ApplyTcpNoDelay();
  /// The object's address in upper-case hexadecimal, at least 8 digits, for log lines.
  std::string ObjectIdentity() const;
  /// The destructor's socket steps (cancel the lookup, close, count out of Winsock), once.
  void DestroySocket();
  /// Opens the handle for the address in use and starts the connection (Connect's steps
  /// after the resolution); nextAddress: a further address of the same Connect, which keeps
  /// the state wsConnecting. False once a step has been reported.
  bool OpenAndConnect(bool nextAddress);
  /// The addresses of host for a socket whose family is not sfIPv4: the first is put in
  /// use, the others are kept for ConnectNextAddress. The resolver's exception propagates.
  void ResolveAddrCandidates(const std::string& host);
  /// After a failed connect: closes the handle and connects to the next address of host
  /// without an event; false when there is none.
  bool ConnectNextAddress();
  /// The remote (or listening) address in use and its length.
  const SOCKADDR* AddressInUse(int& len);
  /// The text of an address of either family, as GetPeerAddr gives it.
  std::string AddressText(const SOCKADDR_STORAGE& a) const;

  // ---- state: what every network event touches first, together (the small fields
  // packed by size) ----------------------------------------------------------------------
  int sendFlags_ = 0;
  SOCKET hSocket_ = INVALID_SOCKET;
  TNuvLogger* nuvLogger_ = nullptr;
  std::int64_t readCount_ = 0;
  std::int64_t writeCount_ = 0;
  int lastError_ = 0;
  UINT msgAsyncSelect_ = 0;
  UINT msgCloseDelayed_ = 0;
  UINT msgLineData_ = 0;
  UINT msgLookupDone_ = 0;
  int socketType_ = SOCK_STREAM;
  int bufferedByteCount_ = 0;
  LONG selectEvent_ = 0;
  TWSocketOptions componentOptions_;
  TSocketState state_ = wsInvalidState;
  bool allSent_ = true;
  bool paused_ = false;
  bool closeInvoked_ = false;

 private:
  // While TryToSend hands a block over, OnSendData waits until the block's bytes are off
  // the buffer, so a handler that sends again never sees them a second time.
  bool holdSendData_ = false;
  bool sendBufferOver_ = false;
  // A stream read of this session has met the end of data: no byte can be waiting any
  // more, and the close need not shut the sending side down first (see InternalClose).
  bool receiveEnded_ : 1 = false;
  // A layer that delivers the data itself (TLS) has ended its session: what still waits on
  // the connection is no data of the application's, so the data-available loop stops.
  // (One byte with the flag above: a byte more here would cost every socket eight.)
  bool deliveryEnded_ : 1 = false;
  // A new connection: neither end has come for it.
  void ClearEndOfData() {
    receiveEnded_ = false;
    deliveryEnded_ = false;
  }
  int heldSendData_ = 0;
  int sendBufferLimit_ = 0;
  // Bytes the socket has read from the network, for the data-available loop's budget.
  std::int64_t receivedBytes_ = 0;
  // The handle whose read follow-up is queued (INVALID_SOCKET: none): the read
  // notifications the binding posts meanwhile are left to it.
  SOCKET readFollowUp_ = INVALID_SOCKET;

 protected:
  TNuvBufferHandler bufHandler_;

 public:
  // ---- events (OnBgException comes from the base); the three every exchange of data
  // looks at come first, next to the state above --------------------------------------
  TDataAvailable OnDataAvailable;
  TDataSent OnDataSent;
  TSendData OnSendData;
  TSessionAvailable OnSessionAvailable;
  TSessionConnected OnSessionConnected;
  TSessionClosed OnSessionClosed;
  TChangeState OnChangeState;
  TDnsLookupDone OnDnsLookupDone;
  TNotifyEvent OnError;
  TSendBufferLimit OnSendBufferLimit;

 protected:
  /// What only a socket that uses IPv6 needs (made by Inet6()).
  struct TInet6State {
    TSocketFamily family = sfIPv4;
    bool addrInfoLookup = false;  // the running lookup is WSAAsyncGetAddrInfo's
    DWORD multiCastIfIndex = 0;
    SOCKADDR_IN6 sin6{};
    std::vector<SOCKADDR_STORAGE> nextAddrs;  // a client's addresses still to try, in order
    std::unique_ptr<char[]> lookupBuffer;     // of WSAAsyncGetAddrInfo, kept as lookupBuffer
  };
  TInet6State& Inet6();
  /// What a connection seldom touches, in a block of its own made on first use: the
  /// settings most sockets leave at their defaults, the look-up state, the counter. Write
  /// through Cold(), which makes the block; read through ColdOrDefaults(), which does not
  /// (a socket without the block reads the defaults below).
  struct TColdState {
    std::string proto = "tcp";
    std::string localPort = "0";
    std::string localAddr = "0.0.0.0";
    std::string multiCastAddrStr;
    std::string dnsResult;
    TStringList dnsResultList;
    /// LookupBufferSize bytes, made at the first look-up and kept until the socket goes:
    /// a completion may write into it until the look-up is cancelled.
    std::unique_ptr<char[]> lookupBuffer;
    std::unique_ptr<TWSocketCounter> counter;
    TWSocketCounterClass counterClass = &NewWSocketCounter<TWSocketCounter>;
    HANDLE lookupHandle = 0;
    SOCKET acceptedHSocket = 0;
    TMessage earlyLookupMsg;
    bool earlyLookupDone = false;
    bool multiCast = false;
    bool reuseAddr = false;
    TSocketLingerOnOff lingerOnOff = wsLingerOff;
    TSocketKeepAliveOnOff keepAliveOnOff = wsKeepAliveOff;
    int lingerTimeout = 0;
    int keepAliveTime = 0;
    int keepAliveInterval = 0;
    int listenBacklog = 5;
    int flushTimeout = 60;
    int multiCastIpTTL = 1;
    int syncTimeout = 0;     // the synchronous waits' settings (TCustomSyncWSocket)
    DWORD syncTimeStop = 0;
    std::unique_ptr<TInet6State> inet6;
  };
  TColdState& Cold() const;
  const TColdState& ColdOrDefaults() const;
  /// Addr and Port, and a layer's block (TLS), in a block of their own made when one is
  /// written: a plain socket that adopted an accepted connection has none, and a TLS one
  /// needs no block of the rarely used state for its session.
  struct TRemoteBlock {
    std::string addr;
    std::string port;
    std::unique_ptr<TColdLayer> layer;
  };
  TRemoteBlock& Remote();
  static const std::string& EmptyText();

  // ---- the rest
  mutable std::unique_ptr<TColdState> cold_;
  std::unique_ptr<TRemoteBlock> remote_;
  UINT msgReverseLookupDone_ = 0;
  UINT msgTestException_ = 0;
  int addrFamily_ = AF_INET;
  int protoNumber_ = IPPROTO_TCP;
  int portNum_ = 0;
  int localPortNum_ = 0;
  int sndBufSize_ = 0;
  int rcvBufSize_ = 0;
  SOCKADDR_IN sin_ = {};
  bool addrResolved_ = false;
  bool addrAssigned_ = false;
  bool protoAssigned_ = true;
  bool protoResolved_ = false;
  bool localPortResolved_ = false;
  bool portAssigned_ = false;
  bool portResolved_ = false;

 private:
  bool socketDestroyed_ = false;

 protected:
  /// getpeername of a connected socket; false when not connected or after reporting.
  bool PeerAddress(SOCKADDR_STORAGE& a, const char* label);
  /// The address (dotted) and the port (decimal) of a record, as GetPeerAddr and
  /// GetPeerPort give them.
  /// @{
  static std::string AddrText(const SOCKADDR_IN& a);
  static std::string PortText(const SOCKADDR_IN& a);
  /// @}

 private:
  void SetRemoteText(std::string& field, bool& assigned, bool& resolved, const std::string& value,
                     const char* refusal);
  void SetReqVer(BYTE value, BYTE (*current)(), void (*store)(BYTE), const char* refusal);
  void SetBufferSize(int option, int size, int& recorded, const char* label);
  int SendHoldingEvent(const void* data, int len, int& sentCount);
  // TryToSend's way for two blocks or more: one gathered send, then OnSendData per block.
  // False when nothing moved or the socket changed under a handler; sets count.
  bool SendGathered(WSABUF* blocks, int n, int& count);
  // Send's short way: bytes that fit one block, on a socket with nothing buffered, go
  // to RealSend straight from the caller and only the part not taken is buffered. False
  // when the bytes must take the buffer's way.
  bool SendUnbuffered(const void* data, int len);
  // TryToSend's error step for a failed send call.
  void SendFailed(int err);
  // Posts the read notification the bounded loop goes on from, unless one is queued.
  void QueueReadFollowUp();
  // The IPv6 parts of the operations above (WSocketInet6.cpp).
  void UseAddress(const SOCKADDR_STORAGE& a);
  int LocalAddressInet6(SOCKADDR_STORAGE& local);
  bool ApplyMultiCastSendInet6();
  bool ChangeMembership(const std::string& group, bool join);
  bool DnsLiteralInet6(const std::string& hostName);
  HANDLE StartAddrInfoLookup(const std::string& hostName);
  SOCKET AcceptInet6();
  int SendToAny(const SOCKADDR* dest, int destLen, const void* data, int len);
};

}  // namespace nuv
