/// @file
/// TCustomSocksWSocket: a TCP client connection through a SOCKS 4, 4A or 5 proxy, with
/// user name and password authentication for SOCKS 5.
///
/// With SocksServer set, Connect opens the connection to the proxy; the negotiation runs in
/// the data-available path, and the application sees OnSessionConnected only when the
/// proxy has connected to the target (or with the SOCKS error code when it has not). Bytes
/// that arrive right behind the proxy's final reply are served first by RcvdCount and
/// RecvRaw. With SocksServer empty the class behaves as TCustomWSocket.
///
/// The proxy settings (server, port, level) are reset at every close, so each connection
/// through a proxy sets them again. SocksUsercode, SocksPassword and SocksAuthentication
/// survive a close. The password is never written to the socket's logger, and goes only to
/// a proxy that was offered the user/password method.
///
/// The bytes behind a SOCKS 5 reply are in place before OnSessionConnected fires, so that
/// its handler may already read them; a close there drops them with the session.
///
/// With a SocketFamily other than sfIPv4, SocksServer may be an IPv6 address (or a name
/// with IPv6 addresses), an IPv6 literal in Addr goes to a SOCKS 5 proxy as its 16 bytes
/// (address type 4), and an IPv6 bound address in the reply is read into BoundAddr; an
/// sfIPv4 socket sends every Addr as a name and refuses that reply as before.
///
/// Requests are built in strings sized to them. A field that the protocol cannot carry
/// (Addr, user code or password over 255 bytes, a zero byte inside a SOCKS 4 user code or
/// a SOCKS 4A host name) ends the negotiation through SocksFail with SocksErrFieldTooLong
/// or SocksErrFieldZeroByte; a bound name in the SOCKS 5 reply that does not fit the
/// reply buffer ends it with SocksErrReplyTooLong.
#pragma once

#include <nuv/WSocket/CustomWSocket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nuv {

enum TSocksAuthentication : std::uint8_t { socksNoAuthentication, socksAuthenticateUsercode };

enum TSocksAuthState : std::uint8_t {
  socksAuthStart,
  socksAuthSuccess,
  socksAuthFailure,
  socksAuthNotRequired,
};

using TSocksErrorEvent = TNuvEvent<void(TObject* Sender, int Error, const std::string& Msg)>;
using TSocksAuthStateEvent = TNuvEvent<void(TObject* Sender, TSocksAuthState AuthState)>;

// Error codes of the negotiation, as OnSocksError, OnSessionConnected and OnSessionClosed
// report them.
inline constexpr int SocksErrProtocol = 20001;        ///< logic error, too much data
inline constexpr int SocksErrVersion = 20002;         ///< wrong version byte in a reply
inline constexpr int SocksErrAuthMethod = 20003;      ///< method other than 0 or 2 chosen
inline constexpr int SocksErrGeneralFailure = 20004;  // SOCKS 5 reply codes 1 to 8 map
inline constexpr int SocksErrConnNotAllowed = 20005;  //   onto 20004 to 20011
inline constexpr int SocksErrNetUnreachable = 20006;
inline constexpr int SocksErrHostUnreachable = 20007;
inline constexpr int SocksErrConnRefused = 20008;
inline constexpr int SocksErrTtlExpired = 20009;
inline constexpr int SocksErrBadCommand = 20010;
inline constexpr int SocksErrBadAddrType = 20011;
inline constexpr int SocksErrUnassigned = 20012;    ///< reply codes without a meaning here
inline constexpr int SocksErrInternal = 20013;      ///< data while SocksState is unknown
inline constexpr int SocksErrFieldTooLong = 20014;  ///< a request field over 255 bytes
inline constexpr int SocksErrAuthFailed = 20015;
inline constexpr int SocksErrRejected = 20016;      ///< SOCKS 4 reply code 91
inline constexpr int SocksErrResolve = 20017;       ///< Addr not resolved for SOCKS 4
inline constexpr int SocksErrReplyTooLong = 20018;  ///< bound name beyond the reply buffer
inline constexpr int SocksErrFieldZeroByte = 20019;  ///< a zero byte inside a SOCKS 4 field

/// The longest field a length byte of the protocol can announce.
inline constexpr int SocksMaxFieldLength = 255;
/// Size of the reply buffer; a read takes at most one byte less.
inline constexpr int SocksRcvBufSize = 128;

/// @copydoc nuv/WSocket/SocksWSocket.h
class TCustomSocksWSocket : public TCustomWSocket {
 public:
  explicit TCustomSocksWSocket(TComponent* owner);
  ~TCustomSocksWSocket() override;
  const char* ClassName() const override { return "TCustomSocksWSocket"; }

  // ---- virtual operations added, in slot order -----------------------------------------
 protected:
  virtual void TriggerSocksConnected(WORD errCode);

 public:
  virtual void SetSocksPort(const std::string& value);
  virtual void SetSocksServer(const std::string& value);

 protected:
  virtual void TriggerSocksError(int error, const std::string& msg);
  virtual void TriggerSocksAuthState(TSocksAuthState authState);

  // ---- overridden ---------------------------------------------------------------------
  void AssignDefaultValue() override;

 public:
  int RcvdCount() override;

 protected:
  bool TriggerDataAvailable(WORD errCode) override;
  void NotifySessionConnected(WORD errCode) override;
  void TriggerSessionClosed(WORD errCode) override;
  int RecvRaw(void* buffer, int bufferSize, int flags) override;

 public:
  void Connect() override;
  void Listen() override;

  // ---- properties -------------------------------------------------------------------------
  const std::string& SocksServer() const { return SocksOrDefaults().server; }
  const std::string& SocksPort() const { return SocksOrDefaults().port; }
  const std::string& SocksLevel() const { return SocksOrDefaults().level; }
  void SetSocksLevel(const std::string& value);
  const std::string& SocksUsercode() const { return SocksOrDefaults().usercode; }
  void SetSocksUsercode(const std::string& value) { Socks().usercode = value; }
  const std::string& SocksPassword() const { return SocksOrDefaults().password; }
  void SetSocksPassword(const std::string& value) { Socks().password = value; }
  TSocksAuthentication SocksAuthentication() const { return SocksOrDefaults().authentication; }
  void SetSocksAuthentication(TSocksAuthentication value) { Socks().authentication = value; }

  /// 0 no negotiation (or finished), 1 connecting to the proxy or waiting for the SOCKS 5
  /// greeting reply, 2 waiting for the user/password reply, 3 waiting for the connect reply.
  BYTE SocksState() const { return socksState_; }
  bool SocksServerAssigned() const { return SocksOrDefaults().serverAssigned; }
  bool SocksPortAssigned() const { return SocksOrDefaults().portAssigned; }
  BYTE SocksAuthMethod() const { return SocksOrDefaults().authMethod; }
  int SocksHeldCount() const { return socksHeldCount_; }
  /// Address and port (decimal) the SOCKS 5 proxy reports in its connect reply.
  /// @{
  const std::string& BoundAddr() const { return SocksOrDefaults().boundAddr; }
  const std::string& BoundPort() const { return SocksOrDefaults().boundPort; }
  /// @}

  // ---- events -----------------------------------------------------------------------------
  TSessionConnected OnSocksConnected;
  TSocksErrorEvent OnSocksError;
  TSocksAuthStateEvent OnSocksAuthState;

 protected:
  void SocksSendConnectRequest();
  void SocksSendAuthRequest();
  void SocksFail(int error, const std::string& msg);

 private:
  void ResetSocks();
  // Reports "Can't change socks <setting> if not closed" unless the socket is closed.
  bool RefusedUnlessClosed(const char* setting);
  bool SocksLevel4() const { return !SocksLevel().empty() && SocksLevel()[0] == '4'; }
  // Appends up to the free room of the reply buffer (capped at `limit` bytes held);
  // false when the receive failed.
  bool ReceiveReply(int limit);
  bool HandleGreetingReply();
  bool HandleAuthReply();
  bool HandleSocks4Reply();
  bool HandleSocks5Reply();
  // Build the connect request of the level; false once the negotiation has failed on a
  // field that does not fit (or, for SOCKS 4, on a target that does not resolve).
  bool BuildSocks4Request(std::string& request);
  bool BuildSocks5Request(std::string& request);
  // Sends a request built by the caller; a Send failure shows later as a closed socket.
  void SendRequest(const std::string& request);

  // The proxy settings and the negotiation's buffer, in a block of their own made when a
  // setting is written (a socket that never uses a proxy has none); read through
  // SocksOrDefaults(), which does not make it.
  struct TSocksBlock {
    std::string server;
    std::string port;
    std::string level = "5";
    std::string usercode;
    std::string password;
    std::string boundAddr;
    std::string boundPort;
    TSocksAuthentication authentication = socksNoAuthentication;
    bool serverAssigned = false;
    bool portAssigned = false;
    BYTE authMethod = 0;
    // The reply bytes in rcvBuf, and where the bytes after the reply start.
    int rcvCount = 0;
    int heldOffset = 0;
    BYTE rcvBuf[SocksRcvBufSize] = {};
  };
  TSocksBlock& Socks();
  const TSocksBlock& SocksOrDefaults() const;

  std::unique_ptr<TSocksBlock> socks_;
  // Read on every receive: last, next to the line layer's fields.
  int socksHeldCount_ = 0;  // bytes after the proxy's reply, at Socks().heldOffset
  BYTE socksState_ = 0;
};

}  // namespace nuv
