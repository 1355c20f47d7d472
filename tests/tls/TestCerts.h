// Test certificates made at test start with OpenSSL: a CA, and leaf certificates it signs
// (or that sign themselves) for chosen names, with chosen validity. P-256 keys, so that
// making them takes milliseconds. Each goes to DIR/NAME.crt and DIR/NAME.key.
#pragma once

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvtest {

class TTestCa {
 public:
  struct TLeaf {
    std::string Cert;  // PEM file paths
    std::string Key;
  };

  // The CA as DIR/ca.crt and DIR/ca.key.
  explicit TTestCa(std::string dir) : dir_(std::move(dir)) {
    key_.reset(NewKey());
    cert_.reset(NewCert("Nuv Test CA", key_.get(), nullptr, nullptr, {}, 0, 86400, true));
    Write("ca", cert_.get(), key_.get());
  }
  const std::string& CaFile() const { return caFile_; }

  // A leaf for names ("localhost", "127.0.0.1", "::1": an address becomes an IP entry),
  // valid from fromS to toS seconds from now, signed by the CA or (selfSigned) by itself.
  TLeaf Issue(const std::string& name, const std::vector<std::string>& names,
              long fromS = -60, long toS = 86400, bool selfSigned = false) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(NewKey(), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        NewCert(names.empty() ? name : names.front(), key.get(), selfSigned ? nullptr : cert_.get(),
                selfSigned ? key.get() : key_.get(), names, fromS, toS, false),
        &X509_free);
    return Write(name, cert.get(), key.get());
  }

 private:
  struct TKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct TCertFree {
    void operator()(X509* c) const { X509_free(c); }
  };

  static EVP_PKEY* NewKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (k == nullptr) throw std::runtime_error("EVP_EC_gen failed");
    return k;
  }

  static void Extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
      throw std::runtime_error("certificate extension " + value);
    X509_EXTENSION_free(ext);
  }

  // issuer null: self-signed with signKey (the subject's own key).
  X509* NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* signKey,
                const std::vector<std::string>& names, long fromS, long toS, bool ca) const {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(c), fromS);
    X509_gmtime_adj(X509_getm_notAfter(c), toS);
    X509_set_pubkey(c, key);
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    Extension(c, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) Extension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    std::string san;
    for (const std::string& n : names) {
      unsigned char ip[16];
      const bool literal = inet_pton(AF_INET, n.c_str(), ip) == 1 || inet_pton(AF_INET6, n.c_str(), ip) == 1;
      san += (san.empty() ? "" : ",") + std::string(literal ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) Extension(c, issuer, NID_subject_alt_name, san);
    if (X509_sign(c, signKey != nullptr ? signKey : key, EVP_sha256()) == 0)
      throw std::runtime_error("X509_sign failed");
    return c;
  }

  TLeaf Write(const std::string& name, X509* cert, EVP_PKEY* key) const {
    TLeaf out{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
    FILE* f = std::fopen(out.Cert.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, cert) != 1) throw std::runtime_error("writing " + out.Cert);
    std::fclose(f);
    f = std::fopen(out.Key.c_str(), "w");
    if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("writing " + out.Key);
    std::fclose(f);
    if (name == "ca") caFile_ = out.Cert;
    return out;
  }

  std::string dir_;
  mutable std::string caFile_;
  mutable long serial_ = 0;
  std::unique_ptr<EVP_PKEY, TKeyFree> key_;
  std::unique_ptr<X509, TCertFree> cert_;
};

}  // namespace nuvtest
