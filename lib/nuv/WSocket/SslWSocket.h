/// @file
/// TCustomSslWSocket: TLS over the socket (OpenSSL 3), beneath line mode and above SOCKS, so
/// that lines are framed over TLS and TLS runs through a proxy. With SslEnable false (the
/// default) nothing changes: every call goes straight to the layer below.
///
/// With SslEnable on, a client (SslMode sslModeClient) starts the handshake once the
/// connection stands (after the SOCKS negotiation, when there is one); OnSessionConnected
/// fires when the handshake is done, or with its error when it failed (then the session
/// closes with the same code). An adopted connection (Dup, as the server's clients) starts
/// the handshake in SslMode at once. OnSslVerifyPeer shows the peer's certificate once
/// OpenSSL's checks have passed and may refuse it; OnSslHandshakeDone then tells the
/// outcome with the protocol and the cipher.
///
/// The handshake and every read and write are driven on the socket's thread from the same
/// notifications as a plain connection, through a BIO of ours over the layer below: the
/// ciphertext goes to the binding straight from OpenSSL, and only what the binding does not
/// take is kept (SslPendingCount). OnDataAvailable, Receive, ReceiveStr and RcvdCount see
/// plaintext; the send buffer holds plaintext (what is sent during the handshake waits for
/// its end), and OnDataSent fires once the encrypted bytes are off, never during the
/// handshake. Plaintext OpenSSL has decrypted and still holds is announced by a read
/// notification of its own, so none is left waiting behind a drained connection.
///
/// Close and Shutdown(SD_SEND or SD_BOTH) send close_notify; a close_notify received ends
/// the session as a graceful close by the peer (OnSessionClosed with 0). A peer that closes
/// the connection without one is a plain close. A TLS failure during the session ends it
/// with an error of the range below; SslErrorText says OpenSSL's reason.
///
/// Thread rules: the socket's thread only. A TSslContext may be shared by sockets of any
/// thread once prepared (its settings are read-only from then on).
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nuv/WSocket/SocksWSocket.h>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace nuv {

/// TLS error codes, beside the Winsock (10000 - 11999), the synchronous wait's (12001) and
/// the SOCKS ones (20001 - 20019): as OnSslHandshakeDone, OnSessionConnected and
/// OnSessionClosed report them; SocketErrorDesc gives their short text.
/// @{
inline constexpr int SslErrFirst = 14001;
inline constexpr int SslErrHandshake = 14001;       ///< the handshake failed (alert, protocol)
inline constexpr int SslErrVerify = 14002;          ///< the peer's certificate was not accepted
inline constexpr int SslErrRejected = 14003;        ///< OnSslVerifyPeer refused the certificate
inline constexpr int SslErrClosedEarly = 14004;     ///< the peer closed during the handshake
inline constexpr int SslErrProtocol = 14005;        ///< a TLS failure after the handshake
inline constexpr int SslErrContext = 14006;         ///< the context could not be prepared
inline constexpr int SslErrLast = 14006;
/// @}

enum TSslVersion : std::uint8_t { sslTls10, sslTls11, sslTls12, sslTls13 };
enum TSslMode : std::uint8_t { sslModeClient, sslModeServer };
/// The client's check of the server: sslVerifyPeer (the default) checks the chain against
/// the CA and the name against SslServerName (Addr by default; an IP literal is checked as
/// an IP address); sslVerifyNone checks nothing (OnSslVerifyPeer may still check).
enum TSslVerifyMode : std::uint8_t { sslVerifyPeer, sslVerifyNone };
/// What a server asks of its clients' certificates.
enum TSslClientCertMode : std::uint8_t {
  sslClientCertNone,
  sslClientCertRequest,  ///< asked for, checked when given
  sslClientCertRequire,  ///< a client without a valid one is refused
};
enum TSslPhase : std::uint8_t { sslOff, sslHandshaking, sslEstablished, sslShut };

/// The settings of TLS connections, shared by any number of sockets (std::shared_ptr).
/// Set everything, then Prepare (or let the first socket do it); a setter after that
/// raises ESocketException. Files are PEM. The key file's key must not be encrypted.
class TSslContext {
 public:
  TSslContext();
  ~TSslContext();
  TSslContext(const TSslContext&) = delete;
  TSslContext& operator=(const TSslContext&) = delete;

  /// The CA certificates a peer's chain is checked against; both empty: the system's.
  /// @{
  const std::string& CaFile() const { return caFile_; }
  void SetCaFile(const std::string& v);
  const std::string& CaPath() const { return caPath_; }
  void SetCaPath(const std::string& v);
  /// @}
  /// Our certificate (chain) and its key: needed by a server, optional for a client.
  /// @{
  const std::string& CertFile() const { return certFile_; }
  void SetCertFile(const std::string& v);
  const std::string& KeyFile() const { return keyFile_; }
  void SetKeyFile(const std::string& v);
  /// @}
  /// The lowest protocol version accepted (TLS 1.2 by default).
  /// @{
  TSslVersion MinVersion() const { return minVersion_; }
  void SetMinVersion(TSslVersion v);
  /// @}
  TSslVerifyMode VerifyMode() const { return verifyMode_; }
  void SetVerifyMode(TSslVerifyMode v);
  TSslClientCertMode ClientCertMode() const { return clientCertMode_; }
  void SetClientCertMode(TSslClientCertMode v);
  /// Application protocols, most wanted first ("h2", "http/1.1"); empty: none. A client
  /// offers them, a server picks the first of its own that the client offers.
  /// @{
  const std::vector<std::string>& Alpn() const { return alpn_; }
  void SetAlpn(const std::vector<std::string>& v);
  /// @}

  /// Makes the OpenSSL context from the settings; raises ESocketException with OpenSSL's
  /// reason when a file cannot be loaded or the key does not match. Once; any thread.
  void Prepare();
  bool Prepared() const;
  /// The OpenSSL context; Prepare first.
  ssl_ctx_st* Handle() const { return ctx_; }

 private:
  void Changing();
  template <class T>
  void Set(T& field, const T& value);
  std::string alpnWire_;  // the ALPN list in its wire form, for the server's pick

  std::string caFile_;
  std::string caPath_;
  std::string certFile_;
  std::string keyFile_;
  std::vector<std::string> alpn_;
  TSslVersion minVersion_ = sslTls12;
  TSslVerifyMode verifyMode_ = sslVerifyPeer;
  TSslClientCertMode clientCertMode_ = sslClientCertNone;
  mutable std::mutex lock_;
  ssl_ctx_st* ctx_ = nullptr;
  std::atomic<bool> prepared_{false};  // ctx_ is made: every handshake asks

  friend int SslAlpnSelect(ssl_st*, const unsigned char**, unsigned char*, const unsigned char*,
                           unsigned int, void*);
};

/// The peer's certificate as OnSslVerifyPeer and SslPeerCert show it.
struct TSslCertInfo {
  std::string Subject;    ///< one line, e.g. "CN=localhost"
  std::string Issuer;
  std::string NotBefore;  ///< e.g. "Jan  1 04:00:00 2027 GMT"
  std::string NotAfter;
  std::string Sha256;     ///< fingerprint of the DER form, upper-case hex pairs with ':'
  std::string Pem;
  long VerifyResult = 0;  ///< OpenSSL's result of the chain check, 0 when it passed
  std::string VerifyText;
};

using TSslHandshakeDone = TNuvEvent<void(TObject* Sender, WORD ErrCode, const std::string& Protocol,
                                         const std::string& Cipher)>;
/// Accept arrives true; a handler that sets it false ends the session (SslErrRejected).
using TSslVerifyPeer = TNuvEvent<void(TObject* Sender, const TSslCertInfo& Cert, bool& Accept)>;

/// @copydoc nuv/WSocket/SslWSocket.h
class TCustomSslWSocket : public TCustomSocksWSocket {
 public:
  explicit TCustomSslWSocket(TComponent* owner);
  ~TCustomSslWSocket() override;
  const char* ClassName() const override { return "TCustomSslWSocket"; }

  // ---- virtual operations added ---------------------------------------------------------
 protected:
  virtual void TriggerSslHandshakeDone(WORD errCode);
  virtual void TriggerSslVerifyPeer(const TSslCertInfo& cert, bool& accept);

  // ---- overrides ------------------------------------------------------------------------
 public:
  // The receive path's overrides test the phase here, so that the line layer's calls of
  // them cost a plain session one test and no call.
  /// Plaintext ready to be read (after taking in what waits on the connection).
  int RcvdCount() override {
    return sslPhase_ == sslOff ? TCustomSocksWSocket::RcvdCount() : SslRcvdCount();
  }
  void Shutdown(int how) override;
  int Resume() override;

 protected:
  void AssignDefaultValue() override;
  void TryToSend() override;
  void TriggerDataSent(WORD errCode) override;
  int RealSend(const void* data, int len) override;
  int RealSendBlocks(WSABUF* blocks, int count) override;
  bool TriggerDataAvailable(WORD errCode) override {
    return sslPhase_ == sslOff ? TCustomSocksWSocket::TriggerDataAvailable(errCode)
                               : SslDataAvailable(errCode);
  }
  void NotifySessionConnected(WORD errCode) override;
  int RecvRaw(void* buffer, int bufferSize, int flags) override {
    return sslPhase_ == sslOff ? TCustomSocksWSocket::RecvRaw(buffer, bufferSize, flags)
                               : SslRead(buffer, bufferSize);
  }
  void Do_FD_CLOSE(TMessage& msg) override;
  void DupConnected() override;
  void InternalClose(bool shutdown, WORD errCode) override;

 public:
  // ---- properties -----------------------------------------------------------------------
  /// Settings kept across sessions; changed only while closed.
  /// @{
  bool SslEnable() const { return sslEnable_; }
  void SetSslEnable(bool value);
  const std::shared_ptr<TSslContext>& SslContext() const { return SslOrDefaults().context; }
  /// Nil: a context of defaults (the system's CAs, TLS 1.2 and up, the peer checked).
  void SetSslContext(std::shared_ptr<TSslContext> value);
  TSslMode SslMode() const { return SslOrDefaults().mode; }
  void SetSslMode(TSslMode value);
  /// The name sent as SNI and checked against the server's certificate; empty: Addr.
  const std::string& SslServerName() const { return SslOrDefaults().serverName; }
  void SetSslServerName(const std::string& value);
  /// @}
  /// Of the current or last session.
  /// @{
  TSslPhase SslPhase() const { return sslPhase_; }
  bool SslHandshaking() const { return sslPhase_ == sslHandshaking; }
  const std::string& SslProtocol() const { return SslOrDefaults().protocol; }
  const std::string& SslCipher() const { return SslOrDefaults().cipher; }
  const std::string& SslAlpnSelected() const { return SslOrDefaults().alpnSelected; }
  const TSslCertInfo& SslPeerCert() const { return SslOrDefaults().peerCert; }
  /// OpenSSL's reason for the last TLS error, e.g. "certificate verify failed: hostname
  /// mismatch"; empty when none.
  const std::string& SslErrorText() const { return SslOrDefaults().errorText; }
  /// The peer ended the session with close_notify (false when it just closed the
  /// connection, which may have cut its data short).
  bool SslCloseNotifyReceived() const { return SslOrDefaults().closeNotifyReceived; }
  /// Encrypted bytes made and not yet taken by the binding.
  int SslPendingCount() const;
  /// @}

  TSslHandshakeDone OnSslHandshakeDone;
  TSslVerifyPeer OnSslVerifyPeer;

 private:
  // The settings and the session's details, in a block of their own made when a setting is
  // written (a socket that never uses TLS has none); read through SslOrDefaults().
  struct TSslBlock : TColdLayer {
    ssl_st* session = nullptr;  // the OpenSSL session while one runs
    std::uint64_t plainRead = 0;  // plaintext bytes read, to see a reader's progress
    std::shared_ptr<TSslContext> context;
    std::string serverName;
    std::string protocol;
    std::string cipher;
    std::string alpnSelected;
    std::string errorText;
    TSslCertInfo peerCert;
    // Ciphertext the binding did not take, from pendingOffset on.
    std::vector<char> pending;
    std::size_t pendingOffset = 0;
    // A failure of the binding met inside OpenSSL's calls, reported after them.
    int sendError = 0;
    int recvError = 0;
    WORD endError = 0;  // the TLS failure that ends the session
    TSslMode mode = sslModeClient;
    bool eof = false;              // the layer below gave the connection's end
    bool fatal = false;            // OpenSSL failed: no close_notify any more
    bool closeNotifySent = false;
    bool announce = false;         // the handshake ends in OnSessionConnected
    bool closeNotifyReceived = false;
    // The handshake's record buffers, held after it while data it brought waits in them.
    bool buffersKept = false;
    // The socket whose close notification the layer is handling: that close reports the
    // session's end, so the reads within it post no close notification of their own.
    SOCKET closing = INVALID_SOCKET;
  };
  TSslBlock& Ssl() {
    TSslBlock* k = SslPtr();
    return k != nullptr ? *k : MakeSsl();
  }
  TSslBlock& MakeSsl();
  const TSslBlock& SslOrDefaults() const;
  bool RefusedUnlessClosed(const char* setting);

  void StartHandshake();
  void HandshakeStep();
  void HandshakeDone();
  /// Ends the session on a TLS failure: the events with code, then the close.
  void SslFail(int code, const std::string& text);
  /// The failed call met the connection's end (no close_notify), not a TLS failure.
  static bool CutShort();
  /// The text of the OpenSSL error behind the failed call, and the code it falls in.
  int TakeSslError(std::string& text);
  /// Plaintext into buffer from OpenSSL, as a recv would give it.
  int SslRead(void* buffer, int bufferSize);
  /// TriggerDataAvailable and RcvdCount with TLS on.
  /// @{
  bool SslDataAvailable(WORD errCode);
  int SslRcvdCount();
  /// @}
  /// Sends what the binding did not take before; false while some is still left.
  bool FlushPending();
  // Our close_notify, once, on a session that stands (or ended with the peer's).
  void SendCloseNotify();
  /// Encrypts len bytes; false when TLS cannot take them (the error is set).
  bool SslWrite(const void* data, int len);
  /// The read met the session's end: close_notify, the connection's end, or a failure;
  /// posts the close notification (with the TLS error) unless the binding sends one.
  void SessionEnded(int sslError);
  /// Posts the read notification for plaintext OpenSSL holds, once.
  void NotePlaintextHeld();
  void FreeSession();
  /// The running session; only while SslPhase is not sslOff.
  ssl_st* Session() const { return SslPtr()->session; }
  /// The block, nullptr when none was made.
  TSslBlock* SslPtr() const { return static_cast<TSslBlock*>(ColdLayer()); }

  friend struct TSslBio;  // the BIO's calls reach the layer below through these
  int BioRead(char* buffer, int len);
  int BioWrite(const char* data, int len);

  // A socket without TLS carries the two events, this pointer and the bytes below (the
  // phase is read on every receive and send).
  TSslPhase sslPhase_ = sslOff;
  bool sslEnable_ = false;
  bool plainNoticeQueued_ = false;
  bool closeNoticeQueued_ = false;
};

}  // namespace nuv
