// What the TLS tests share: certificates made at start with the OpenSSL API in a
// temporary folder, and `openssl s_server` / `s_client` as peers in processes of their own.
//
// TTestCerts (made once per test program, removed at its exit): a CA; a server certificate
// for localhost and 127.0.0.1 signed by it; a client certificate signed by it; an expired
// server certificate signed by it; a self-signed server certificate. EC P-256 keys, so
// that making them takes milliseconds.
//
// TOpensslPeer runs the openssl command with the given arguments in a process group of its
// own, its standard input a pipe, its output (both streams) a file; Stop ends the group.
// A missing openssl is an error with a clear message, never a silent skip.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "WSocket/SocketFixture.h"

namespace nuv::test {

struct TCertFiles {
  std::string cert;
  std::string key;
};

class TTestCerts {
 public:
  static const TTestCerts& Get() {
    static const TTestCerts* const certs = new TTestCerts;
    return *certs;
  }
  std::string ca;
  TCertFiles server;      // CN localhost, SAN DNS:localhost, IP:127.0.0.1
  TCertFiles client;      // CN nuv client
  TCertFiles expired;     // as server, valid two days ago for a day
  TCertFiles selfSigned;  // as server, signed by its own key

 private:
  TTestCerts() {
    char tmpl[] = "/tmp/nuv-tls-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    static std::string removeAtExit;
    removeAtExit = dir_;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    const long day = 24 * 3600;
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* caCert = Make("Nuv Test CA", caKey, nullptr, nullptr, -day, day, true, nullptr, nullptr);
    ca = Write("ca", caCert, caKey).cert;
    const char* san = "DNS:localhost,IP:127.0.0.1";
    server = MakeFiles("server", "localhost", caCert, caKey, -day, day, san, "serverAuth");
    client = MakeFiles("client", "nuv client", caCert, caKey, -day, day, nullptr, "clientAuth");
    expired = MakeFiles("expired", "localhost", caCert, caKey, -2 * day, -day, san, "serverAuth");
    selfSigned = MakeFiles("self", "localhost", nullptr, nullptr, -day, day, san, "serverAuth");
    X509_free(caCert);
    EVP_PKEY_free(caKey);
  }

  static X509* Make(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long from,
                    long to, bool isCa, const char* san, const char* eku) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
      }
    };
    add(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
    add(NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add(NID_subject_key_identifier, "hash");
    if (issuer != nullptr) add(NID_authority_key_identifier, "keyid");
    if (san != nullptr) add(NID_subject_alt_name, san);
    if (eku != nullptr) add(NID_ext_key_usage, eku);
    X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return x;
  }

  TCertFiles MakeFiles(const char* file, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                       long from, long to, const char* san, const char* eku) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = Make(cn, key, issuer, issuerKey, from, to, false, san, eku);
    TCertFiles files = Write(file, cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
  }

  TCertFiles Write(const std::string& file, X509* cert, EVP_PKEY* key) {
    TCertFiles f{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
    if (FILE* out = std::fopen(f.cert.c_str(), "w")) {
      PEM_write_X509(out, cert);
      std::fclose(out);
    }
    if (FILE* out = std::fopen(f.key.c_str(), "w")) {
      PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(out);
    }
    return f;
  }

  std::string dir_;
};

class TOpensslPeer {
 public:
  TOpensslPeer() = default;
  TOpensslPeer(const TOpensslPeer&) = delete;
  TOpensslPeer& operator=(const TOpensslPeer&) = delete;
  ~TOpensslPeer() { Stop(); }

  // Starts `openssl args...`; false (Error() says why) when it cannot run.
  bool Start(const std::vector<std::string>& args) {
    const std::string binary = FindOpenssl();
    if (binary.empty()) {
      error_ = "openssl (package openssl) is not installed; scripts/install-deps.sh installs it";
      return false;
    }
    char tmpl[] = "/tmp/nuv-tls-peer-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
      error_ = "mkstemp failed";
      return false;
    }
    ::close(fd);
    log_ = tmpl;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      const int out = ::open(log_.c_str(), O_WRONLY | O_APPEND);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      std::vector<char*> argv;
      for (auto& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(in[0]);
    stdin_ = in[1];
    pid_ = pid;
    return true;
  }

  // s_server on 127.0.0.1 and a free port, with extra arguments; waits until it listens.
  bool StartServer(const TCertFiles& cert, const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = UnusedPort();
      std::vector<std::string> args{"s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                    "-cert", cert.cert, "-key", cert.key};
      args.insert(args.end(), extra.begin(), extra.end());
      if (!Start(args)) return false;
      if (WaitFor("ACCEPT", 5000)) return true;
      Stop();
    }
    error_ = "s_server did not start: " + Output();
    return false;
  }

  void Write(const std::string& text) {
    if (stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) < 0) error_ = "write failed";
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // What it printed so far (after Stop: all it printed).
  std::string Output() const {
    if (log_.empty()) return last_;
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Waits, the thread's messages flowing, until the output holds text.
  bool WaitFor(const std::string& text, int ms = 5000) {
    return PumpUntil([&] { return Output().find(text) != std::string::npos; }, ms);
  }
  // Waits for the process to end by itself.
  bool WaitExit(int ms = 5000) {
    return PumpUntil([&] {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      return pid_ < 0;
    }, ms);
  }

  int Port() const { return port_; }
  const std::string& Error() const { return error_; }

  void Stop() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
          ::kill(-pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_ = -1;
    }
    if (!log_.empty()) {
      last_ = Output();
      std::remove(log_.c_str());
      log_.clear();
    }
  }

 private:
  static std::string FindOpenssl() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      const std::string candidate = std::string(dir) + "/openssl";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string log_;
  std::string last_;
  std::string error_;
};

}  // namespace nuv::test
