// TCustomSslWSocket: the TLS session over the layer below, driven by the socket's
// notifications through a BIO of ours, and the plaintext it gives the layers above.
//
// OpenSSL's calls never run application code: the BIO reads from the SOCKS layer (which
// serves the bytes behind the proxy's reply first) and writes to the binding. Handlers
// run only from HandshakeDone, SslFail and the triggers of the layers below; after each,
// the code checks that the handle it works for is still the socket's.
#include <nuv/WSocket/SslWSocket.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include <nuv/WSocket/WSocketBinding.h>

namespace nuv {

// ---- the BIO ------------------------------------------------------------------------------

struct TSslBio {
  static int Write(BIO* b, const char* data, int len) {
    return static_cast<TCustomSslWSocket*>(BIO_get_data(b))->BioWrite(data, len);
  }
  static int Read(BIO* b, char* buffer, int len) {
    BIO_clear_retry_flags(b);
    const int r = static_cast<TCustomSslWSocket*>(BIO_get_data(b))->BioRead(buffer, len);
    if (r < 0 && WSocket_WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_read(b);
    return r;
  }
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nuv socket");
      BIO_meth_set_write(m, &Write);
      BIO_meth_set_read(m, &Read);
      BIO_meth_set_ctrl(m, &Ctrl);
      BIO_meth_set_create(m, &Create);
      return m;
    }();
    return method;
  }
};

// Session BIOs kept for the thread's next sessions: OpenSSL makes each with an
// allocation, a lock and its extra data, and freeing undoes all three, some 10,000
// instructions a connection. The state is plain data, so that a session freed while the
// thread ends (after the cleaner below) still finds it and frees its BIO itself.
namespace {

constexpr int kBioPoolSize = 64;
thread_local BIO* t_bioPool[kBioPoolSize];
thread_local int t_bioPoolCount = 0;
thread_local bool t_bioPoolClosed = false;

struct TBioPoolCleaner {
  ~TBioPoolCleaner() {
    t_bioPoolClosed = true;
    while (t_bioPoolCount > 0) BIO_free(t_bioPool[--t_bioPoolCount]);
  }
};
thread_local TBioPoolCleaner t_bioPoolCleaner;

BIO* TakeSessionBio() {
  if (t_bioPoolCount > 0) return t_bioPool[--t_bioPoolCount];
  return BIO_new(TSslBio::Method());
}

// bio: one of ours, with no other holder.
void GiveSessionBio(BIO* bio) {
  if (t_bioPoolClosed || t_bioPoolCount == kBioPoolSize) {
    BIO_free(bio);
    return;
  }
  static_cast<void>(t_bioPoolCleaner);  // made (to clean up) on the first return
  BIO_set_data(bio, nullptr);
  BIO_clear_flags(bio, ~0);
  t_bioPool[t_bioPoolCount++] = bio;
}

}  // namespace

namespace {

// Marks the notification of plaintext OpenSSL holds; no network event has this bit.
constexpr WORD PlaintextNoticeBit = 0x4000;

// Empties the thread's OpenSSL error queue, as every call whose outcome SSL_get_error
// reads needs. The queue is nearly always empty already, and looking costs a fifth of
// clearing it.
void ClearSslErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

bool IsIpLiteral(const std::string& name) {
  unsigned char a[16];
  return inet_pton(AF_INET, name.c_str(), a) == 1 || inet_pton(AF_INET6, name.c_str(), a) == 1;
}

std::string BioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p != nullptr && n > 0 ? std::string(p, static_cast<std::size_t>(n)) : "");
  BIO_free(b);
  return s;
}

std::string NameText(const X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
  return BioText(b);
}

std::string TimeText(const ASN1_TIME* t) {
  BIO* b = BIO_new(BIO_s_mem());
  ASN1_TIME_print(b, t);
  return BioText(b);
}

TSslCertInfo CertInfo(X509* cert, long verifyResult) {
  TSslCertInfo info;
  info.Subject = NameText(X509_get_subject_name(cert));
  info.Issuer = NameText(X509_get_issuer_name(cert));
  info.NotBefore = TimeText(X509_get0_notBefore(cert));
  info.NotAfter = TimeText(X509_get0_notAfter(cert));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (X509_digest(cert, EVP_sha256(), md, &mdLen) == 1) {
    for (unsigned int i = 0; i < mdLen; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), i == 0 ? "%02X" : ":%02X", md[i]);
      info.Sha256 += hex;
    }
  }
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  info.Pem = BioText(b);
  info.VerifyResult = verifyResult;
  info.VerifyText = X509_verify_cert_error_string(verifyResult);
  return info;
}

const std::shared_ptr<TSslContext>& DefaultContext() {
  static const auto* const context = new std::shared_ptr<TSslContext>(std::make_shared<TSslContext>());
  return *context;
}

}  // namespace

// ---- construction, settings ----------------------------------------------------------------

TCustomSslWSocket::TCustomSslWSocket(TComponent* owner) : TCustomSocksWSocket(owner) {}

TCustomSslWSocket::~TCustomSslWSocket() {
  DestroySocket();
  FreeSession();
}

TCustomSslWSocket::TSslBlock& TCustomSslWSocket::MakeSsl() {
  SetColdLayer(std::make_unique<TSslBlock>());
  return *SslPtr();
}

const TCustomSslWSocket::TSslBlock& TCustomSslWSocket::SslOrDefaults() const {
  static const TSslBlock* const defaults = new TSslBlock;  // never destroyed, as the base's
  const TSslBlock* k = SslPtr();
  return k != nullptr ? *k : *defaults;
}

bool TCustomSslWSocket::RefusedUnlessClosed(const char* setting) {
  if (state_ == wsClosed) return false;
  RaiseException(std::string("Cannot change ") + setting + " if not closed");
  return true;
}

void TCustomSslWSocket::SetSslEnable(bool value) {
  if (value == sslEnable_ || RefusedUnlessClosed("SslEnable")) return;
  sslEnable_ = value;
}

void TCustomSslWSocket::SetSslContext(std::shared_ptr<TSslContext> value) {
  if (RefusedUnlessClosed("SslContext")) return;
  Ssl().context = std::move(value);
}

void TCustomSslWSocket::SetSslMode(TSslMode value) {
  if (RefusedUnlessClosed("SslMode")) return;
  Ssl().mode = value;
}

void TCustomSslWSocket::SetSslServerName(const std::string& value) {
  if (RefusedUnlessClosed("SslServerName")) return;
  Ssl().serverName = value;
}

int TCustomSslWSocket::SslPendingCount() const {
  return SslPtr() != nullptr ? static_cast<int>(SslPtr()->pending.size() - SslPtr()->pendingOffset) : 0;
}

void TCustomSslWSocket::AssignDefaultValue() {
  TCustomSocksWSocket::AssignDefaultValue();
  FreeSession();
}

void TCustomSslWSocket::FreeSession() {
  sslPhase_ = sslOff;
  plainNoticeQueued_ = false;
  closeNoticeQueued_ = false;
  if (SslPtr() == nullptr) return;
  if (SSL* session = SslPtr()->session) {
    // The BIO outlives the session to serve the next one.
    BIO* bio = SSL_get_rbio(session);
    if (bio != nullptr) BIO_up_ref(bio);
    SSL_free(session);
    SslPtr()->session = nullptr;
    if (bio != nullptr) GiveSessionBio(bio);
  }
  std::vector<char>().swap(SslPtr()->pending);
  SslPtr()->pendingOffset = 0;
  SslPtr()->sendError = 0;
  SslPtr()->recvError = 0;
  SslPtr()->eof = false;
  SslPtr()->fatal = false;
  SslPtr()->closeNotifySent = false;
  SslPtr()->announce = false;
  SslPtr()->endError = 0;
}

// ---- triggers -------------------------------------------------------------------------------

void TCustomSslWSocket::TriggerSslHandshakeDone(WORD errCode) {
  if (OnSslHandshakeDone) OnSslHandshakeDone(this, errCode, SslProtocol(), SslCipher());
}

void TCustomSslWSocket::TriggerSslVerifyPeer(const TSslCertInfo& cert, bool& accept) {
  if (OnSslVerifyPeer) OnSslVerifyPeer(this, cert, accept);
}

// ---- the handshake ----------------------------------------------------------------------------

void TCustomSslWSocket::NotifySessionConnected(WORD errCode) {
  // The connection stands (past the proxy, when there is one): the handshake comes first.
  if (!sslEnable_ || errCode != 0 || SocksState() != 0 || sslPhase_ != sslOff ||
      socketType_ != SOCK_STREAM) {
    TCustomSocksWSocket::NotifySessionConnected(errCode);
    return;
  }
  Ssl().announce = true;
  StartHandshake();
}

void TCustomSslWSocket::DupConnected() {
  TCustomSocksWSocket::DupConnected();
  if (!sslEnable_ || state_ != wsConnected) return;
  Ssl().announce = false;  // an adopted connection has no OnSessionConnected
  StartHandshake();
}

void TCustomSslWSocket::StartHandshake() {
  TSslBlock& k = Ssl();
  k.protocol.clear();
  k.cipher.clear();
  k.alpnSelected.clear();
  k.errorText.clear();
  k.peerCert = TSslCertInfo();
  k.closeNotifyReceived = false;
  k.buffersKept = false;
  sslPhase_ = sslHandshaking;
  const std::shared_ptr<TSslContext>& context = k.context ? k.context : DefaultContext();
  try {
    context->Prepare();
  } catch (Exception& e) {
    SslFail(SslErrContext, e.Message());
    return;
  }
  ClearSslErrors();
  k.session = SSL_new(context->Handle());
  BIO* bio = k.session != nullptr ? TakeSessionBio() : nullptr;
  if (bio == nullptr) {
    SslFail(SslErrContext, "TLS session cannot be made");
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(Session(), bio, bio);
  // The handshake keeps its record buffers from flight to flight rather than freeing and
  // taking them again for each; an established session gives them back when idle.
  SSL_clear_mode(Session(), SSL_MODE_RELEASE_BUFFERS);
  if (k.mode == sslModeServer) {
    SSL_set_accept_state(Session());
    const TSslClientCertMode m = context->ClientCertMode();
    SSL_set_verify(Session(),
                   m == sslClientCertNone      ? SSL_VERIFY_NONE
                   : m == sslClientCertRequest ? SSL_VERIFY_PEER
                                               : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                   nullptr);
  } else {
    SSL_set_connect_state(Session());
    const std::string& name = k.serverName.empty() ? Addr() : k.serverName;
    const bool ip = IsIpLiteral(name);
    if (!ip && !name.empty()) SSL_set_tlsext_host_name(Session(), name.c_str());
    if (context->VerifyMode() == sslVerifyPeer) {
      SSL_set_verify(Session(), SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(Session());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (ip)
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      else
        SSL_set1_host(Session(), name.c_str());
    } else {
      SSL_set_verify(Session(), SSL_VERIFY_NONE, nullptr);
    }
  }
  if (LogOptionEnabled(loSslInfo))
    WriteDebugLog(loSslInfo, ObjectIdentity() + " TLS handshake started as " +
                                 (k.mode == sslModeServer ? "server" : "client"));
  HandshakeStep();
}

void TCustomSslWSocket::HandshakeStep() {
  TSslBlock& k = Ssl();
  ClearSslErrors();
  const int r = SSL_do_handshake(Session());
  if (k.sendError != 0) {
    SslFail(k.sendError, SocketErrorDesc(k.sendError));
    return;
  }
  if (r == 1) {
    HandshakeDone();
    return;
  }
  const int e = SSL_get_error(Session(), r);
  if (e == SSL_ERROR_WANT_READ && k.recvError == 0 && !k.eof) return;  // more to come
  k.fatal = true;
  if (k.recvError != 0) {
    SslFail(k.recvError, SocketErrorDesc(k.recvError));
  } else if (e == SSL_ERROR_SSL && !CutShort()) {
    std::string text;
    const int code = TakeSslError(text);
    SslFail(code, text);
  } else {
    ClearSslErrors();
    SslFail(SslErrClosedEarly, "the peer closed the connection during the TLS handshake");
  }
}

bool TCustomSslWSocket::CutShort() {
  // OpenSSL's word for a connection that ended without close_notify.
  const unsigned long e = ERR_peek_error();
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

int TCustomSslWSocket::TakeSslError(std::string& text) {
  const unsigned long e = ERR_get_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  text = reason != nullptr ? reason : "TLS failure";
  int code = sslPhase_ == sslHandshaking ? SslErrHandshake : SslErrProtocol;
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    code = SslErrVerify;
    text += std::string(": ") + X509_verify_cert_error_string(SSL_get_verify_result(Session()));
  }
  ClearSslErrors();
  return code;
}

void TCustomSslWSocket::HandshakeDone() {
  TSslBlock& k = Ssl();
  sslPhase_ = sslEstablished;
  if ((SSL_CTX_get_mode(SSL_get_SSL_CTX(Session())) & SSL_MODE_RELEASE_BUFFERS) != 0) {
    SSL_set_mode(Session(), SSL_MODE_RELEASE_BUFFERS);
    k.buffersKept = SSL_free_buffers(Session()) == 0;  // they hold data: once it is read
  }
  k.protocol = SSL_get_version(Session());
  k.cipher = SSL_get_cipher_name(Session());
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(Session(), &alpn, &alpnLen);
  if (alpn != nullptr) k.alpnSelected.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  X509* peer = SSL_get1_peer_certificate(Session());
  if (peer != nullptr) {
    k.peerCert = CertInfo(peer, SSL_get_verify_result(Session()));
    X509_free(peer);
  }
  if (LogOptionEnabled(loSslInfo))
    WriteDebugLog(loSslInfo, ObjectIdentity() + " TLS handshake done: " + k.protocol + " " + k.cipher);
  const SOCKET socket = hSocket_;
  auto gone = [&] { return hSocket_ != socket || sslPhase_ != sslEstablished; };
  if (peer != nullptr) {
    bool accept = true;
    TriggerSslVerifyPeer(k.peerCert, accept);
    if (gone()) return;
    if (!accept) {
      sslPhase_ = sslHandshaking;  // still the handshake's failure
      SslFail(SslErrRejected, "certificate rejected by the application");
      return;
    }
  }
  TriggerSslHandshakeDone(0);
  if (gone()) return;
  if (k.announce) {
    TCustomSocksWSocket::NotifySessionConnected(0);
    if (gone()) return;
  }
  // What was sent during the handshake goes now. OnDataSent follows from the loop, as the
  // connection's first write notification gives it to a plain session.
  if (!allSent_) {
    TryToSend();
    if (gone()) return;
  }
  // Application data that came with the handshake's last flight is announced in the same
  // notification, read first, as the binding's would be for a plain connection whose data
  // was there when it was registered.
  WORD events = FD_WRITE;
  if (!plainNoticeQueued_ && SSL_has_pending(Session())) events |= FD_READ | PlaintextNoticeBit;
  if (PostMessage(Handle(), msgAsyncSelect_, hSocket_, WSAMakeSelectReply(events, 0)) != 0 &&
      (events & FD_READ) != 0)
    plainNoticeQueued_ = true;
}

void TCustomSslWSocket::SslFail(int code, const std::string& text) {
  TSslBlock& k = Ssl();
  k.errorText = text;
  k.fatal = true;
  if (LogOptionEnabled(loSslErr))
    WriteDebugLog(loSslErr, ObjectIdentity() + " TLS error #" + std::to_string(code) + " " + text);
  const SOCKET socket = hSocket_;
  sslPhase_ = sslShut;
  TriggerSslHandshakeDone(static_cast<WORD>(code));
  if (hSocket_ != socket) return;  // the handler closed or reopened the socket
  if (k.announce) {
    k.announce = false;
    TCustomSocksWSocket::NotifySessionConnected(static_cast<WORD>(code));
    if (hSocket_ != socket) return;
  }
  InternalClose(true, static_cast<WORD>(code));
}

// ---- receiving ---------------------------------------------------------------------------------

bool TCustomSslWSocket::SslDataAvailable(WORD errCode) {
  if (sslPhase_ != sslHandshaking) {
    plainNoticeQueued_ = false;  // this round reads what the notice announced
    return TCustomSocksWSocket::TriggerDataAvailable(errCode);
  }
  if (errCode != 0) {
    SslFail(errCode, SocketErrorDesc(errCode));
    return true;
  }
  HandshakeStep();
  return true;  // the handshake took the bytes
}

int TCustomSslWSocket::BioRead(char* buffer, int len) {
  const int r = TCustomSocksWSocket::RecvRaw(buffer, len, 0);
  if (r == 0) {
    SslPtr()->eof = true;
  } else if (r < 0) {
    const int e = WSocket_WSAGetLastError();
    if (e != WSAEWOULDBLOCK) SslPtr()->recvError = e;
  }
  return r;
}

int TCustomSslWSocket::SslRead(void* buffer, int bufferSize) {
  if (sslPhase_ == sslShut) return 0;
  if (sslPhase_ != sslEstablished) {
    WSocket_WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  if (bufferSize <= 0) return 0;  // as recv: nothing asked, nothing ended
  TSslBlock& k = Ssl();
  char* out = static_cast<char*>(buffer);
  int got = 0;
  int r = 0;
  // Record after record, as a recv gives what has arrived up to the size asked.
  while (got < bufferSize) {
    ClearSslErrors();
    r = SSL_read(Session(), out + got, bufferSize - got);
    if (r <= 0) break;
    got += r;
  }
  SslPtr()->plainRead += static_cast<std::uint64_t>(got);
  if (got == bufferSize) {
    NotePlaintextHeld();
    return got;
  }
  const int e = SSL_get_error(Session(), r);
  if (e != SSL_ERROR_WANT_READ || k.eof)
    SessionEnded(e);
  else if (k.buffersKept)
    k.buffersKept = SSL_free_buffers(Session()) == 0;
  if (got > 0) return got;
  if (k.recvError != 0) {
    WSocket_WSASetLastError(k.recvError);  // a reset, say: as recv reports it
    return SOCKET_ERROR;
  }
  if (sslPhase_ == sslShut) return 0;
  WSocket_WSASetLastError(WSAEWOULDBLOCK);
  return SOCKET_ERROR;
}

void TCustomSslWSocket::SessionEnded(int sslError) {
  TSslBlock& k = Ssl();
  sslPhase_ = sslShut;
  // Bytes that still come on the connection (a peer's after its close_notify) are no
  // data of the session's: the data-available loop need not wait for them to go.
  NoteDeliveryEnded();
  WORD code = 0;
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    // close_notify: the peer's graceful end, the session closes as after its FIN.
    k.closeNotifyReceived = true;
    ClearSslErrors();
  } else if (sslError == SSL_ERROR_SSL && !CutShort()) {
    // An alert or a broken record: the session ends with the TLS error, also when the
    // connection's end came with it.
    k.fatal = true;
    std::string text;
    code = static_cast<WORD>(TakeSslError(text));
    k.errorText = text;
    k.endError = code;
    if (LogOptionEnabled(loSslErr))
      WriteDebugLog(loSslErr, ObjectIdentity() + " TLS error #" + std::to_string(code) + " " + text);
  } else {
    // The connection ended without close_notify: the binding reports that close itself.
    k.fatal = true;
    ClearSslErrors();
    return;
  }
  if (closeNoticeQueued_ || k.closing == hSocket_) return;
  // From the loop: the reader that met the end may be a handler in the middle of its work.
  if (PostMessage(Handle(), msgAsyncSelect_, hSocket_, WSAMakeSelectReply(FD_CLOSE, code)) != 0)
    closeNoticeQueued_ = true;
}

void TCustomSslWSocket::NotePlaintextHeld() {
  if (plainNoticeQueued_ || Session() == nullptr || !SSL_has_pending(Session())) return;
  if (PostMessage(Handle(), msgAsyncSelect_, hSocket_,
                  WSAMakeSelectReply(FD_READ | PlaintextNoticeBit, 0)) != 0)
    plainNoticeQueued_ = true;
}

int TCustomSslWSocket::SslRcvdCount() {
  if (sslPhase_ != sslEstablished) return 0;
  if (SSL_pending(Session()) == 0) {
    // Takes the next record in, if one has come, without taking it out.
    char c = 0;
    ClearSslErrors();
    const int r = SSL_peek(Session(), &c, 1);
    if (r <= 0) {
      const int e = SSL_get_error(Session(), r);
      if (e != SSL_ERROR_WANT_READ || Ssl().eof) SessionEnded(e);
      return 0;
    }
  }
  return SSL_pending(Session());
}

int TCustomSslWSocket::Resume() {
  const int r = TCustomSocksWSocket::Resume();
  plainNoticeQueued_ = false;  // what was queued before the pause was dropped
  if (sslPhase_ == sslEstablished) NotePlaintextHeld();
  return r;
}

void TCustomSslWSocket::Do_FD_CLOSE(TMessage& msg) {
  if (sslPhase_ == sslEstablished && msg.WParam == hSocket_) {
    // What OpenSSL holds is no longer on the connection, so the close's data-available
    // loop would not see it: offer it first, and what still waits on the connection (an
    // alert among it), while the reads take some.
    const SOCKET socket = hSocket_;
    auto waiting = [&] {
      DWORD n = 0;
      return SSL_has_pending(Session()) ||
             (WSocket_ioctlsocket(hSocket_, static_cast<LONG>(FIONREAD), &n) == 0 && n > 0);
    };
    SslPtr()->closing = socket;
    while (hSocket_ == socket && sslPhase_ == sslEstablished && waiting()) {
      const std::uint64_t before = SslPtr()->plainRead;
      lastError_ = 0;
      try {
        if (!TriggerDataAvailable(0)) {
          char scratch[DiscardBufferSize];
          RecvRaw(scratch, DiscardBufferSize, 0);
        }
      } catch (...) {
        break;
      }
      if (SslPtr()->plainRead == before) break;
    }
    if (SslPtr() != nullptr) SslPtr()->closing = INVALID_SOCKET;
    if (msg.WParam != hSocket_) return;
  }
  // A TLS failure read before the connection's end is the session's end.
  if (SslPtr() != nullptr && SslPtr()->endError != 0 && WSAGetSelectError(msg.LParam) == 0)
    msg.LParam = WSAMakeSelectReply(WSAGetSelectEvent(msg.LParam), SslPtr()->endError);
  TCustomSocksWSocket::Do_FD_CLOSE(msg);
}

// ---- sending ------------------------------------------------------------------------------------

int TCustomSslWSocket::BioWrite(const char* data, int len) {
  TSslBlock& k = *SslPtr();
  // A broken connection takes nothing more; the failure is reported after OpenSSL's call.
  if (k.sendError != 0) return len;
  int sent = 0;
  if (k.pendingOffset == k.pending.size()) {
    sent = WSocket_send(hSocket_, data, len, 0);
    if (sent == SOCKET_ERROR) {
      const int e = WSocket_WSAGetLastError();
      if (e != WSAEWOULDBLOCK) {
        k.sendError = e;
        return len;
      }
      sent = 0;
    }
  }
  // The binding will post a write notification for the rest: it did not take it all.
  if (sent < len) k.pending.insert(k.pending.end(), data + sent, data + len);
  return len;
}

bool TCustomSslWSocket::FlushPending() {
  if (SslPtr() == nullptr) return true;
  TSslBlock& k = *SslPtr();
  while (k.pendingOffset < k.pending.size()) {
    if (k.sendError != 0) break;
    const int n = WSocket_send(hSocket_, k.pending.data() + k.pendingOffset,
                               static_cast<int>(k.pending.size() - k.pendingOffset), 0);
    if (n == SOCKET_ERROR) {
      const int e = WSocket_WSAGetLastError();
      if (e == WSAEWOULDBLOCK) return false;
      k.sendError = e;
      break;
    }
    k.pendingOffset += static_cast<std::size_t>(n);
  }
  k.pending.clear();
  k.pendingOffset = 0;
  return k.sendError == 0;
}

bool TCustomSslWSocket::SslWrite(const void* data, int len) {
  if (sslPhase_ != sslEstablished || !FlushPending()) {
    const int e = SslPtr() != nullptr && SslPtr()->sendError != 0 ? SslPtr()->sendError : WSAEWOULDBLOCK;
    // After close_notify or a failure the bytes wait; the session's end is on its way.
    WSocket_WSASetLastError(e);
    return false;
  }
  if (len <= 0) return true;
  ClearSslErrors();
  const int r = SSL_write(Session(), data, len);
  if (r <= 0) {
    ClearSslErrors();
    // After our own close_notify, as a send after Shutdown(1) on a plain connection.
    WSocket_WSASetLastError(SslPtr()->closeNotifySent ? WSAESHUTDOWN : WSAECONNABORTED);
    return false;
  }
  if (SslPtr()->sendError != 0) {
    WSocket_WSASetLastError(SslPtr()->sendError);
    return false;
  }
  return true;
}

void TCustomSslWSocket::TriggerDataSent(WORD errCode) {
  // Nothing of the application's has gone before the handshake is done.
  if (sslPhase_ == sslHandshaking) return;
  TCustomSocksWSocket::TriggerDataSent(errCode);
}

void TCustomSslWSocket::TryToSend() {
  if (sslPhase_ == sslOff) {
    TCustomSocksWSocket::TryToSend();
    return;
  }
  // The encrypted rest first: plaintext behind it waits, and OnDataSent with it.
  if (!FlushPending() && SslPtr()->sendError == 0) {
    allSent_ = false;
    return;
  }
  TCustomSocksWSocket::TryToSend();
  if (SslPendingCount() > 0) allSent_ = false;
}

int TCustomSslWSocket::RealSend(const void* data, int len) {
  if (sslPhase_ == sslOff) return TCustomSocksWSocket::RealSend(data, len);
  if (!SslWrite(data, len)) return SOCKET_ERROR;
  writeCount_ += len;
  if (TWSocketCounter* c = Counter()) c->LastSendTicks = GetTickCount();
  TriggerSendData(len);
  return len;
}

int TCustomSslWSocket::RealSendBlocks(WSABUF* blocks, int count) {
  if (sslPhase_ == sslOff) return TCustomSocksWSocket::RealSendBlocks(blocks, count);
  int total = 0;
  for (int i = 0; i < count; ++i) {
    if (!SslWrite(blocks[i].buf, static_cast<int>(blocks[i].len))) {
      if (total == 0) return SOCKET_ERROR;
      break;
    }
    total += static_cast<int>(blocks[i].len);
    // The binding is full: the rest waits for its write notification.
    if (SslPendingCount() > 0) break;
  }
  if (total > 0) {
    writeCount_ += total;
    if (TWSocketCounter* c = Counter()) c->LastSendTicks = GetTickCount();
  }
  return total;
}

void TCustomSslWSocket::SendCloseNotify() {
  if ((sslPhase_ == sslEstablished || sslPhase_ == sslShut) && Session() != nullptr &&
      !SslPtr()->fatal && !SslPtr()->closeNotifySent) {
    SslPtr()->closeNotifySent = true;
    FlushPending();
    ClearSslErrors();
    SSL_shutdown(Session());  // close_notify, through the BIO to the binding
    ClearSslErrors();
  }
}

void TCustomSslWSocket::Shutdown(int how) {
  if (how == SD_SEND || how == SD_BOTH) SendCloseNotify();
  TCustomSocksWSocket::Shutdown(how);
}

void TCustomSslWSocket::InternalClose(bool shutdown, WORD errCode) {
  // After the peer's close_notify, with nothing more on the connection and no linger, our
  // close_notify and the close send what a shutdown first would (the close sends the end
  // of data itself).
  DWORD waiting = 1;
  if (shutdown && hSocket_ != INVALID_SOCKET && state_ != wsClosed && SslPtr() != nullptr &&
      SslPtr()->closeNotifyReceived && LingerOnOff() != wsLingerOn &&
      WSocket_ioctlsocket(hSocket_, static_cast<LONG>(FIONREAD), &waiting) == 0 && waiting == 0) {
    SendCloseNotify();
    shutdown = false;
  }
  TCustomSocksWSocket::InternalClose(shutdown, errCode);
}

}  // namespace nuv
