// TSslContext: the settings of TLS connections and the OpenSSL context made from them once.
#include <nuv/WSocket/SslWSocket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <nuv/WSocket/SocketErrors.h>

namespace nuv {

namespace {

int ProtocolVersion(TSslVersion v) {
  switch (v) {
    case sslTls10: return TLS1_VERSION;
    case sslTls11: return TLS1_1_VERSION;
    case sslTls13: return TLS1_3_VERSION;
    case sslTls12:
    default: return TLS1_2_VERSION;
  }
}

// OpenSSL's reason for the failure of a context call, and the queue emptied.
std::string ContextFailure(const std::string& what) {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return "TLS context: " + what + (reason ? std::string(": ") + reason : std::string());
}

}  // namespace

// The server's choice among the protocols the client offers: the first of its own list.
int SslAlpnSelect(ssl_st*, const unsigned char** out, unsigned char* outLen,
                  const unsigned char* in, unsigned int inLen, void* arg) {
  const auto* context = static_cast<const TSslContext*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen,
                            reinterpret_cast<const unsigned char*>(context->alpnWire_.data()),
                            static_cast<unsigned int>(context->alpnWire_.size()), in,
                            inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

TSslContext::TSslContext() = default;

TSslContext::~TSslContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void TSslContext::Changing() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ctx_ != nullptr) throw ESocketException("Cannot change a TSslContext once it is in use");
}

template <class T>
void TSslContext::Set(T& field, const T& value) {
  Changing();
  field = value;
}

void TSslContext::SetCaFile(const std::string& v) { Set(caFile_, v); }

void TSslContext::SetCaPath(const std::string& v) { Set(caPath_, v); }

void TSslContext::SetCertFile(const std::string& v) { Set(certFile_, v); }

void TSslContext::SetKeyFile(const std::string& v) { Set(keyFile_, v); }

void TSslContext::SetMinVersion(TSslVersion v) { Set(minVersion_, v); }

void TSslContext::SetVerifyMode(TSslVerifyMode v) { Set(verifyMode_, v); }

void TSslContext::SetClientCertMode(TSslClientCertMode v) { Set(clientCertMode_, v); }

void TSslContext::SetAlpn(const std::vector<std::string>& v) {
  std::string wire;
  for (const std::string& p : v) {
    if (p.empty() || p.size() > 255) throw ESocketException("Invalid ALPN protocol name");
    wire += static_cast<char>(p.size());
    wire += p;
  }
  Changing();
  alpn_ = v;
  alpnWire_ = std::move(wire);
}

bool TSslContext::Prepared() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ctx_ != nullptr;
}

void TSslContext::Prepare() {
  if (prepared_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (ctx_ != nullptr) return;
  ERR_clear_error();
  SSL_CTX* c = SSL_CTX_new(TLS_method());
  if (c == nullptr) throw ESocketException(ContextFailure("cannot be made"));
  auto fail = [&](const std::string& what) {
    const std::string text = ContextFailure(what);
    SSL_CTX_free(c);
    throw ESocketException(text);
  };
  SSL_CTX_set_min_proto_version(c, ProtocolVersion(minVersion_));
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Whole buffers from the connection at a time: a record costs one receive, not two.
  SSL_CTX_set_read_ahead(c, 1);
  // An idle session gives its record buffers back: a server's connections wait most of
  // the time.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (!caFile_.empty() || !caPath_.empty()) {
    if (SSL_CTX_load_verify_locations(c, caFile_.empty() ? nullptr : caFile_.c_str(),
                                      caPath_.empty() ? nullptr : caPath_.c_str()) != 1)
      fail("cannot load the CA certificates " + (caFile_.empty() ? caPath_ : caFile_));
  } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
    fail("cannot load the system's CA certificates");
  }
  if (!certFile_.empty() &&
      SSL_CTX_use_certificate_chain_file(c, certFile_.c_str()) != 1)
    fail("cannot load the certificate " + certFile_);
  if (!keyFile_.empty()) {
    if (SSL_CTX_use_PrivateKey_file(c, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1)
      fail("cannot load the key " + keyFile_);
    if (!certFile_.empty() && SSL_CTX_check_private_key(c) != 1)
      fail("the key " + keyFile_ + " does not match the certificate");
  }
  // A certificate file without its chain: the chain is completed from the CA store once,
  // here. Left to each handshake, that looks the issuer up in the CA folder every time (a
  // directory read per connection); what it finds is the same either way.
  STACK_OF(X509)* chain = nullptr;
  if (!certFile_.empty() && SSL_CTX_get0_chain_certs(c, &chain) == 1 &&
      (chain == nullptr || sk_X509_num(chain) == 0)) {
    SSL_CTX_build_cert_chain(c, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
    SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
    ERR_clear_error();
  }
  // A server asking for client certificates names the CAs it takes.
  if (clientCertMode_ != sslClientCertNone && !caFile_.empty()) {
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile_.c_str()))
      SSL_CTX_set_client_CA_list(c, names);
  }
  if (!alpnWire_.empty()) {
    // 0 is success here.
    if (SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(alpnWire_.data()),
                                static_cast<unsigned int>(alpnWire_.size())) != 0)
      fail("cannot set the ALPN list");
    SSL_CTX_set_alpn_select_cb(c, &SslAlpnSelect, this);
  }
  ctx_ = c;
  prepared_.store(true, std::memory_order_release);
}

}  // namespace nuv
