// The TLS layer of a TWSocket fed records by an OpenSSL peer in this process over a real
// loopback connection: the plaintext cut into records of the input's sizes, the records'
// bytes cut into pieces of other sizes for separate sends, each piece read by the socket
// before the next is sent; then the peer ends the session (with close_notify or without)
// and the loop runs until the socket is closed.
//
// Input: three settings bytes, then the plaintext.
//   byte 0: bit 0 the peer speaks TLS 1.2 (else 1.3); bit 1 line mode (LineEnd LF); bit 2
//           the handler reads once per event (raw mode), leaving the rest to later events;
//           bit 3 the peer sends close_notify before its FIN; bits 5-7 how much a read
//           takes (ReceiveStr, 1 to 64K)
//   byte 1: the records' seed (see Chunks)     byte 2: the pieces' seed
//
// Checked: the handshake completes; what the handler read is the plaintext, whole and in
// order; the session closes once, after the last data, and SslCloseNotifyReceived says
// whether the peer sent close_notify.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSocket.h"
#include <nuv/WSocket/TWSocket.h>

using namespace nuv;

namespace {

constexpr int kReadSizes[8] = {0, 1, 2, 3, 7, 64, 4096, 65536};

// The peer's context: a self-signed certificate made once, for a client that checks nothing.
SSL_CTX* PeerContext(bool tls12) {
  struct TContexts {
    SSL_CTX* tls12 = nullptr;
    SSL_CTX* tls13 = nullptr;
  };
  static const TContexts made = [] {
    TContexts m;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    for (SSL_CTX** c : {&m.tls12, &m.tls13}) {
      *c = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(*c, cert);
      SSL_CTX_use_PrivateKey(*c, key);
      // No tickets: the records after the handshake are the input's alone.
      SSL_CTX_set_num_tickets(*c, 0);
    }
    SSL_CTX_set_max_proto_version(m.tls12, TLS1_2_VERSION);
    X509_free(cert);
    EVP_PKEY_free(key);
    return m;
  }();
  return tls12 ? made.tls12 : made.tls13;
}

// The peer's end: an OpenSSL server session over memory buffers on a plain descriptor.
struct TPeer {
  TPeer(SSL_CTX* ctx, int fd) : fd(fd) {
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~TPeer() {
    SSL_free(ssl);
    ::close(fd);
  }
  // Takes in what the socket sent; false once the connection is gone.
  bool Take() {
    std::string got;
    const bool closed = fuzz::TakeWaiting(fd, got);
    if (!got.empty()) BIO_write(in, got.data(), static_cast<int>(got.size()));
    return !closed;
  }
  // The records made since the last call.
  std::string Made() {
    std::string bytes;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof(buf))) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
  }

  int fd;
  SSL* ssl;
  BIO* in;
  BIO* out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TLoopbackListener listener;
  static const auto context = [] {
    auto c = std::make_shared<TSslContext>();
    c->SetVerifyMode(sslVerifyNone);
    c->Prepare();
    return c;
  }();
  fuzz::TFuzzInput input(data, size);
  const std::uint8_t s0 = input.Byte();
  const std::uint8_t recordSeed = input.Byte();
  const std::uint8_t pieceSeed = input.Byte();
  const std::string_view plaintext = input.Rest();
  const bool tls12 = s0 & 1;
  const bool lineMode = s0 & 2;
  const bool oncePerEvent = (s0 & 4) && !lineMode;
  const bool closeNotify = s0 & 8;
  const int readSize = kReadSizes[s0 >> 5];

  auto sock = std::make_unique<TWSocket>(nullptr);
  sock->SetAddr("127.0.0.1");
  sock->SetPort(listener.Port());
  sock->SetSslEnable(true);
  sock->SetSslContext(context);
  if (lineMode) {
    sock->SetLineMode(true);
    sock->SetLineEnd("\n");
  }
  std::string read;
  int closedEvents = 0;
  sock->OnDataAvailable = [&](TObject*, WORD) {
    NUV_FUZZ_CHECK(closedEvents == 0);
    std::string piece = fuzz::ReadPiece(*sock, readSize);
    read += piece;
    if (oncePerEvent || lineMode) return;
    while (!(piece = fuzz::ReadPiece(*sock, readSize)).empty()) read += piece;
  };
  sock->OnSessionClosed = [&](TObject*, WORD) { ++closedEvents; };
  sock->Connect();
  TPeer peer(PeerContext(tls12), listener.Accept());
  NUV_FUZZ_CHECK(peer.fd >= 0);
  // The handshake, the peer answering whatever the socket sent.
  NUV_FUZZ_CHECK(fuzz::PumpUntil([&] {
    peer.Take();
    if (!SSL_is_init_finished(peer.ssl)) SSL_do_handshake(peer.ssl);
    NUV_FUZZ_CHECK(fuzz::SendAll(peer.fd, peer.Made()));
    return SSL_is_init_finished(peer.ssl) && sock->SslPhase() == sslEstablished;
  }));
  ERR_clear_error();

  for (const std::string_view r : fuzz::Chunks(plaintext, recordSeed))
    NUV_FUZZ_CHECK(SSL_write(peer.ssl, r.data(), static_cast<int>(r.size())) == static_cast<int>(r.size()));
  if (closeNotify) SSL_shutdown(peer.ssl);
  const std::string records = peer.Made();
  for (const std::string_view piece : fuzz::Chunks(records, pieceSeed)) {
    NUV_FUZZ_CHECK(fuzz::SendAll(peer.fd, piece));
    NUV_FUZZ_CHECK(fuzz::PumpUntilIdle());
  }
  ::shutdown(peer.fd, SHUT_WR);
  NUV_FUZZ_CHECK(fuzz::PumpUntil([&] { return closedEvents > 0 && sock->State() == wsClosed; }));
  NUV_FUZZ_CHECK(closedEvents == 1);
  NUV_FUZZ_CHECK(read == plaintext);
  NUV_FUZZ_CHECK(sock->SslCloseNotifyReceived() == closeNotify);
  sock.reset();
  return 0;
}
