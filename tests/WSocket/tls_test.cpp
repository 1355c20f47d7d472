// TLS over the socket against real peers on loopback: openssl s_server and s_client, our
// own server, and our client through microsocks; certificates made at the start.
#include <atomic>
#include <cstring>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include <nuv/WSocket/WSocket.h>
#include <nuv/WSocketS/WSocketS.h>

#include "Inet6.h"
#include "WSocket/SocketFixture.h"
#include "WSocket/proxy_runner.h"
#include "WSocket/tls_peers.h"

namespace nuv::test {
namespace {

std::shared_ptr<TSslContext> ClientContext(const TCertFiles* cert = nullptr,
                                           std::vector<std::string> alpn = {}) {
  auto c = std::make_shared<TSslContext>();
  c->SetCaFile(TTestCerts::Get().ca);
  if (cert != nullptr) {
    c->SetCertFile(cert->Cert);
    c->SetKeyFile(cert->Key);
  }
  c->SetAlpn(alpn);
  return c;
}

std::shared_ptr<TSslContext> ServerContext(const TCertFiles& cert,
                                           TSslClientCertMode mode = sslClientCertNone) {
  auto c = std::make_shared<TSslContext>();
  c->SetCaFile(TTestCerts::Get().ca);
  c->SetCertFile(cert.Cert);
  c->SetKeyFile(cert.Key);
  c->SetClientCertMode(mode);
  c->SetAlpn({"nuv/1"});
  return c;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A TLS client socket and what it saw: its events in order, the bytes (raw mode) or the
// lines (line mode) it read.
struct TTlsClient {
  explicit TTlsClient(std::shared_ptr<TSslContext> context) {
    sock.SetSslEnable(true);
    sock.SetSslContext(std::move(context));
    sock.OnSslHandshakeDone = [this](TObject*, WORD e, const std::string& protocol,
                                     const std::string& cipher) {
      log.push_back("handshake(" + std::to_string(e) + ")");
      this->protocol = protocol;
      this->cipher = cipher;
    };
    sock.OnSessionConnected = [this](TObject*, WORD e) {
      log.push_back("connected(" + std::to_string(e) + ")");
    };
    sock.OnSessionClosed = [this](TObject*, WORD e) {
      log.push_back("closed(" + std::to_string(e) + ")");
      closed = true;
    };
    sock.OnDataSent = [this](TObject*, WORD) {
      ++dataSent;
      // Nothing of ours goes before the handshake is done.
      if (log.empty() || !Contains(log.back(), "connected(0)")) sentOutOfSession = true;
    };
    sock.OnDataAvailable = [this](TObject*, WORD) {
      if (sock.LineMode()) {
        const std::string line = sock.ReceiveStr();
        if (!line.empty()) lines.push_back(line);
        return;
      }
      char buf[65536];
      int n;
      while ((n = sock.Receive(buf, sizeof(buf))) > 0) received.append(buf, static_cast<std::size_t>(n));
    };
  }
  ~TTlsClient() {
    sock.OnSessionClosed = nullptr;
    sock.OnSslHandshakeDone = nullptr;
  }
  void Connect(const std::string& addr, int port) {
    sock.SetAddr(addr);
    sock.SetPort(std::to_string(port));
    sock.Connect();
  }
  bool WaitConnected() { return PumpUntil([&] { return !log.empty() && Contains(log.back(), "connected"); }); }
  bool WaitLines(std::size_t n, int ms = 5000) { return PumpUntil([&] { return lines.size() >= n || closed; }, ms); }

  TWSocket sock{nullptr};
  std::vector<std::string> log;
  std::vector<std::string> lines;
  std::string received;
  std::string protocol;
  std::string cipher;
  int dataSent = 0;
  bool sentOutOfSession = false;
  bool closed = false;
};

// Our server with TLS: each client in line mode (LineEnd LF) greets with "hello tls" and
// answers every line with "echo:" and the line. Its record is kept under a lock: with
// client threads the client events run on the workers.
struct TTlsServer {
  explicit TTlsServer(std::shared_ptr<TSslContext> context, int threads = 0,
                      TSocketFamily family = sfIPv4) {
    server.SetSocketFamily(family);
    server.SetAddr(family == sfIPv4 ? "127.0.0.1" : "::1");
    server.SetPort("0");
    server.SetBanner("hello tls");
    server.SetSslContext(std::move(context));
    server.SetSslEnable(true);
    server.SetClientThreads(threads);
    server.OnClientConnect = [this](TObject*, TWSocketClient* c, WORD) {
      c->SetLineMode(true);
      c->SetLineEnd("\n");
      c->OnDataAvailable = [c](TObject*, WORD) {
        const std::string line = c->ReceiveStr();
        if (!line.empty()) c->SendStr("echo:" + line);
      };
      c->OnSslHandshakeDone = [this, c](TObject*, WORD e, const std::string&, const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        if (e == 0) peerSubjects.push_back(c->SslPeerCert().Subject);
      };
      c->OnSessionClosed = [this, c](TObject*, WORD) {
        std::lock_guard<std::mutex> lock(m);
        closeNotify = c->SslCloseNotifyReceived();
        errorText = c->SslErrorText();
      };
    };
    server.OnClientDisconnect = [this](TObject*, TWSocketClient*, WORD e) {
      disconnectError = e;
      ++disconnects;
    };
    server.Listen();
  }
  ~TTlsServer() { server.StopClientThreads(); }
  int Port() { return std::stoi(server.GetXPort()); }
  std::string ErrorText() {
    std::lock_guard<std::mutex> lock(m);
    return errorText;
  }

  TWSocketServer server{nullptr};
  std::mutex m;
  std::vector<std::string> peerSubjects;
  std::string errorText;
  bool closeNotify = false;
  std::atomic<int> disconnects{0};
  std::atomic<int> disconnectError{-1};
};

// ---- against openssl s_server ---------------------------------------------------------

// s_server -rev sends every line back reversed, and ends the session with close_notify
// when it reads "CLOSE"; -msg prints the records it gets, close_notify among them.
TEST(TlsAgainstOpenssl, EchoLineModeAndCloseNotifyBothWays) {
  TOpensslPeer peer;
  ASSERT_TRUE(peer.StartServer(TTestCerts::Get().server, {"-rev", "-msg", "-naccept", "2"}))
      << peer.Error();

  // By name: SNI and the DNS name checked. Raw reads, then lines, then the server's end.
  TTlsClient a(ClientContext());
  a.Connect("localhost", peer.Port());
  ASSERT_TRUE(a.WaitConnected());
  ASSERT_EQ(a.log, (std::vector<std::string>{"handshake(0)", "connected(0)"}));
  EXPECT_EQ(a.protocol, "TLSv1.3");
  EXPECT_FALSE(a.cipher.empty());
  EXPECT_EQ(a.sock.SslPeerCert().Subject, "CN=localhost");
  EXPECT_EQ(a.sock.SslPeerCert().VerifyResult, 0);
  a.sock.SendStr("hello\n");
  ASSERT_TRUE(PumpUntil([&] { return a.received == "olleh\n"; })) << a.received;
  EXPECT_TRUE(PumpUntil([&] { return a.dataSent > 0; }));
  a.sock.SetLineMode(true);
  a.sock.SetLineEnd("\n");
  a.sock.SendStr("abc\ndef\n");
  ASSERT_TRUE(a.WaitLines(2));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"cba\n", "fed\n"}));
  a.sock.SendStr("CLOSE\n");
  ASSERT_TRUE(PumpUntil([&] { return a.closed; }));
  EXPECT_EQ(a.log.back(), "closed(0)");
  EXPECT_TRUE(a.sock.SslCloseNotifyReceived());
  EXPECT_EQ(a.sock.State(), wsClosed);

  // By address: the IP literal checked against the IP SAN; our Close sends close_notify.
  TTlsClient b(ClientContext());
  b.Connect("127.0.0.1", peer.Port());
  ASSERT_TRUE(b.WaitConnected());
  ASSERT_EQ(b.log.back(), "connected(0)");
  b.sock.SendStr("xyz\n");
  ASSERT_TRUE(PumpUntil([&] { return b.received == "zyx\n"; }));
  b.sock.Close();
  ASSERT_TRUE(peer.WaitExit());
  peer.Stop();
  int notices = 0;
  std::istringstream out(peer.Output());
  for (std::string line; std::getline(out, line);)
    if (Contains(line, "<<<") && Contains(line, "close_notify")) ++notices;
  // a answered the server's close_notify with its own; b's Close sent one.
  EXPECT_EQ(notices, 2) << peer.Output();
}

// 16 MB out and back in lines of 1 KB: every line whole, in order, reversed by the peer.
TEST(TlsAgainstOpenssl, SixteenMegabytesIntact) {
  TOpensslPeer peer;
  ASSERT_TRUE(peer.StartServer(TTestCerts::Get().server, {"-rev", "-naccept", "1"})) << peer.Error();
  constexpr int kLines = 16384;
  constexpr int kLineLength = 1023;
  auto lineOf = [](int i) {
    std::string s(kLineLength, 'a');
    std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(i + 1);
    for (char& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
  };
  TTlsClient c(ClientContext());
  c.sock.SetLineMode(true);
  c.sock.SetLineEnd("\n");
  int good = 0;
  int bad = 0;
  c.sock.OnDataAvailable = [&](TObject*, WORD) {
    const std::string line = c.sock.ReceiveStr();
    if (line.empty()) return;
    std::string want = lineOf(good + bad);
    want.assign(want.rbegin(), want.rend());
    (line == want + "\n" ? good : bad)++;
  };
  c.Connect("localhost", peer.Port());
  ASSERT_TRUE(c.WaitConnected());
  ASSERT_EQ(c.log.back(), "connected(0)");
  std::string all;
  all.reserve(static_cast<std::size_t>(kLines) * (kLineLength + 1));
  for (int i = 0; i < kLines; ++i) all += lineOf(i) + "\n";
  ASSERT_EQ(c.sock.SendStr(all), static_cast<int>(all.size()));
  ASSERT_TRUE(PumpUntil([&] { return good + bad == kLines || c.closed; }, 30000))
      << good << " lines back";
  EXPECT_EQ(good, kLines);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(c.sock.WriteCount(), static_cast<std::int64_t>(all.size()));
  EXPECT_TRUE(c.sock.AllSent());
  EXPECT_EQ(c.sock.SslPendingCount(), 0);
}

// ---- our server against openssl s_client --------------------------------------------------

TEST(TlsAgainstOpenssl, ServerAnswersSClient) {
  TTlsServer server(ServerContext(TTestCerts::Get().server));
  TOpensslPeer client;
  ASSERT_TRUE(client.Start({"s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                            "-CAfile", TTestCerts::Get().ca, "-verify_return_error",
                            "-servername", "localhost", "-verify_hostname", "localhost",
                            "-alpn", "nuv/1", "-brief"}))
      << client.Error();
  ASSERT_TRUE(client.WaitFor("hello tls")) << client.Output();
  client.Write("ping\n");
  ASSERT_TRUE(client.WaitFor("echo:ping")) << client.Output();
  // At the end of its input s_client ends the session with close_notify.
  client.CloseInput();
  ASSERT_TRUE(PumpUntil([&] { return server.disconnects == 1; }));
  EXPECT_EQ(server.disconnectError, 0);
  std::lock_guard<std::mutex> lock(server.m);
  EXPECT_TRUE(server.closeNotify);
}

// ---- our client against our server ----------------------------------------------------------

class TlsOwnServer : public ::testing::TestWithParam<int> {};

TEST_P(TlsOwnServer, GreetingEchoAlpnAndCloseNotify) {
  TTlsServer server(ServerContext(TTestCerts::Get().server), GetParam());
  TTlsClient c(ClientContext(nullptr, {"h2", "nuv/1"}));
  c.sock.SetLineMode(true);
  c.sock.SetLineEnd("\n");
  c.Connect("localhost", server.Port());
  ASSERT_TRUE(c.WaitConnected());
  ASSERT_EQ(c.log, (std::vector<std::string>{"handshake(0)", "connected(0)"}));
  EXPECT_EQ(c.sock.SslAlpnSelected(), "nuv/1");
  ASSERT_TRUE(c.WaitLines(1));
  EXPECT_EQ(c.lines.front(), "hello tls\n");
  c.sock.SendStr("ping\n");
  ASSERT_TRUE(c.WaitLines(2));
  EXPECT_EQ(c.lines.back(), "echo:ping\n");
  EXPECT_GT(c.dataSent, 0);
  EXPECT_FALSE(c.sentOutOfSession);
  c.sock.Close();
  ASSERT_TRUE(PumpUntil([&] { return server.disconnects == 1; }));
  EXPECT_EQ(server.disconnectError, 0);
  std::lock_guard<std::mutex> lock(server.m);
  EXPECT_TRUE(server.closeNotify);
}

// A reader that takes one byte an event (after a read of none), and pauses a while: the
// plaintext OpenSSL holds behind a drained connection is announced again until all is
// read, and after Resume.
TEST_P(TlsOwnServer, OneByteReadsAndPauseLeaveNothingBehind) {
  TTlsServer server(ServerContext(TTestCerts::Get().server), GetParam());
  TTlsClient c(ClientContext());
  std::string got;
  c.sock.OnDataAvailable = [&](TObject*, WORD) {
    char ch = 0;
    EXPECT_EQ(c.sock.Receive(&ch, 0), 0);  // asks nothing, ends nothing
    if (c.sock.Receive(&ch, 1) == 1) got += ch;
    if (got.size() == 3) c.sock.Pause();
  };
  c.Connect("127.0.0.1", server.Port());
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 3; }));
  PumpFor(50);
  EXPECT_EQ(got, "hel");
  c.sock.Resume();
  ASSERT_TRUE(PumpUntil([&] { return got == "hello tls\n"; })) << got;
  EXPECT_EQ(c.sock.ReadCount(), 10);
}

// A peer that sends more bytes after its close_notify, more than a read takes in at once,
// all there before the server looks, and keeps the connection open: what follows the
// session's end is no data (before, the close's read loop waited for it to go, for ever),
// and the close is reported.
TEST_P(TlsOwnServer, BytesAfterThePeersCloseNotifyEndTheSessionAll) {
  TTlsServer server(ServerContext(TTestCerts::Get().server), GetParam());
  server.server.OnClientConnect = [](TObject*, TWSocketClient* c, WORD) {
    c->OnDataAvailable = [c](TObject*, WORD) {
      char buf[4096];
      while (c->Receive(buf, sizeof buf) > 0) {
      }
    };
  };
  const int port = server.Port();
  std::atomic<int> step{0};  // 1: handshake done, 2: all sent, -1: failed
  std::atomic<bool> release{false};
  std::thread peer([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int fd = PosixConnect(port);
    SSL* ssl = nullptr;
    bool ok = false;
    if (fd >= 0) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        step = 1;
        SSL_shutdown(ssl);
        const std::string junk(48 * 1024, 'x');
        ok = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(junk.size());
      }
    }
    step = ok ? 2 : -1;
    for (int i = 0; i < 20000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx);
  });
  const bool handshake = PumpUntil([&] { return step != 0; }, 10000);
  while (handshake && step == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the bytes are in
  const bool closed = step == 2 && PumpUntil([&] { return server.disconnects == 1; }, 10000);
  release = true;
  peer.join();
  ASSERT_TRUE(handshake);
  ASSERT_EQ(step, 2);
  EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(ClientThreads, TlsOwnServer, ::testing::Values(0, 2),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

struct TRefusal {
  const char* name;
  const TCertFiles& (*cert)();
  const char* serverName;  // SslServerName, empty: Addr
  bool handlerRejects;
  int code;
  const char* reason;
};

const TRefusal kRefusals[] = {
    {"WrongHostName", []() -> const TCertFiles& { return TTestCerts::Get().server; }, "other.test",
     false, SslErrVerify, "certificate verify failed: hostname mismatch"},
    {"WrongIpAddress", []() -> const TCertFiles& { return TTestCerts::Get().server; }, "127.0.0.9",
     false, SslErrVerify, "certificate verify failed: IP address mismatch"},
    {"Expired", []() -> const TCertFiles& { return TTestCerts::Get().expired; }, "", false,
     SslErrVerify, "certificate verify failed: certificate has expired"},
    {"SelfSigned", []() -> const TCertFiles& { return TTestCerts::Get().selfSigned; }, "", false,
     SslErrVerify, "certificate verify failed: self-signed certificate"},
    {"RejectedByHandler", []() -> const TCertFiles& { return TTestCerts::Get().server; }, "", true,
     SslErrRejected, "certificate rejected by the application"},
};

class TlsRefusal : public ::testing::TestWithParam<TRefusal> {};

TEST_P(TlsRefusal, EndsTheSessionWithTheReason) {
  const TRefusal& r = GetParam();
  TTlsServer server(ServerContext(r.cert()));
  TTlsClient c(ClientContext());
  c.sock.SetSslServerName(r.serverName);
  std::string seen;
  if (r.handlerRejects) {
    c.sock.OnSslVerifyPeer = [&](TObject*, const TSslCertInfo& cert, bool& accept) {
      seen = cert.Subject;
      accept = false;
    };
  }
  c.Connect("localhost", server.Port());
  ASSERT_TRUE(PumpUntil([&] { return c.closed; }));
  const std::string code = std::to_string(r.code);
  EXPECT_EQ(c.log, (std::vector<std::string>{"handshake(" + code + ")", "connected(" + code + ")",
                                             "closed(" + code + ")"}));
  EXPECT_EQ(c.sock.SslErrorText(), r.reason);
  EXPECT_NE(SocketErrorDesc(r.code), "Not a WinSock error");
  if (r.handlerRejects) {
    EXPECT_EQ(seen, "CN=localhost");
  }
  // The server's client ends too, with a TLS error or (after our rejection) a plain close.
  EXPECT_TRUE(PumpUntil([&] { return server.disconnects == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that is no TLS server: it hangs up at once, or answers in plain text.
TEST(TlsHandshake, PeerThatIsNoTlsServer) {
  struct TCase {
    const char* reply;  // nullptr: close at once
    int code;
  };
  for (const TCase& k : {TCase{nullptr, SslErrClosedEarly}, TCase{"hello\r\n", SslErrHandshake}}) {
    SCOPED_TRACE(k.reply ? "plain reply" : "hang-up");
    int port = 0;
    const int listener = PosixListen(&port);
    TTlsClient c(ClientContext());
    c.Connect("localhost", port);
    const int peer = PosixAccept(listener);
    ASSERT_GE(peer, 0);
    if (k.reply != nullptr) {
      ASSERT_GT(::send(peer, k.reply, std::strlen(k.reply), 0), 0);
    }
    ::close(peer);
    ::close(listener);
    ASSERT_TRUE(PumpUntil([&] { return c.closed; }));
    const std::string code = std::to_string(k.code);
    EXPECT_EQ(c.log, (std::vector<std::string>{"handshake(" + code + ")", "connected(" + code + ")",
                                               "closed(" + code + ")"}));
    EXPECT_FALSE(c.sock.SslErrorText().empty());
  }
}

struct TClientCertCase {
  const char* name;
  TSslClientCertMode mode;
  bool give;
  bool accepted;
};

class TlsClientCert : public ::testing::TestWithParam<TClientCertCase> {};

TEST_P(TlsClientCert, CheckedByTheServer) {
  const TClientCertCase& k = GetParam();
  TTlsServer server(ServerContext(TTestCerts::Get().server, k.mode));
  TTlsClient c(ClientContext(k.give ? &TTestCerts::Get().client : nullptr));
  c.sock.SetLineMode(true);
  c.sock.SetLineEnd("\n");
  c.Connect("localhost", server.Port());
  if (k.accepted) {
    ASSERT_TRUE(c.WaitLines(1));
    EXPECT_EQ(c.lines.front(), "hello tls\n");
    std::lock_guard<std::mutex> lock(server.m);
    EXPECT_EQ(server.peerSubjects, (std::vector<std::string>{k.give ? "CN=client" : ""}));
    return;
  }
  // TLS 1.3: the client's handshake is done before the server has judged it; the
  // server's alert ends the session.
  ASSERT_TRUE(PumpUntil([&] { return c.closed && server.disconnects == 1; }));
  EXPECT_EQ(server.disconnectError, SslErrHandshake);
  EXPECT_EQ(server.ErrorText(), "peer did not return a certificate");
  EXPECT_TRUE(c.lines.empty());
  EXPECT_TRUE(Contains(c.log.back(), "closed(1400")) << c.log.back();
  EXPECT_TRUE(Contains(c.sock.SslErrorText(), "certificate required")) << c.sock.SslErrorText();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsClientCert,
    ::testing::Values(TClientCertCase{"RequiredAndGiven", sslClientCertRequire, true, true},
                      TClientCertCase{"RequiredAndMissing", sslClientCertRequire, false, false},
                      TClientCertCase{"RequestedAndMissing", sslClientCertRequest, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- over IPv6 ------------------------------------------------------------------------------

// An IPv6 literal is checked as an address against the certificate, as a dotted one is.
TEST(TlsOverIpv6, TheAddressIsChecked) {
  NUV_SKIP_WITHOUT_IPV6();
  TTlsServer server(ServerContext(TTestCerts::Get().server), 0, sfIPv6);
  for (const char* name : {"", "::2"}) {
    SCOPED_TRACE(*name ? name : "Addr");
    TTlsClient c(ClientContext());
    c.sock.SetSocketFamily(sfIPv6);
    c.sock.SetSslServerName(name);
    c.sock.SetLineMode(true);
    c.sock.SetLineEnd("\n");
    c.Connect("::1", server.Port());
    if (*name == '\0') {
      ASSERT_TRUE(c.WaitLines(1));
      EXPECT_EQ(c.lines.front(), "hello tls\n");
      EXPECT_EQ(c.log, (std::vector<std::string>{"handshake(0)", "connected(0)"}));
    } else {
      ASSERT_TRUE(PumpUntil([&] { return c.closed; }));
      EXPECT_EQ(c.sock.SslErrorText(), "certificate verify failed: IP address mismatch");
    }
  }
}

// ---- through a proxy ----------------------------------------------------------------------

TEST(TlsThroughSocks, MicrosocksCarriesTheSession) {
  TProxyProcess proxy;
  ASSERT_TRUE(proxy.Start(TProxyKind::Microsocks)) << proxy.Error();
  TTlsServer server(ServerContext(TTestCerts::Get().server));
  TTlsClient c(ClientContext());
  c.sock.SetLineMode(true);
  c.sock.SetLineEnd("\n");
  c.sock.SetSocksServer("127.0.0.1");
  c.sock.SetSocksPort(std::to_string(proxy.Port()));
  c.Connect("localhost", server.Port());  // the proxy resolves the name; we check it
  ASSERT_TRUE(c.WaitConnected());
  ASSERT_EQ(c.log, (std::vector<std::string>{"handshake(0)", "connected(0)"}));
  EXPECT_EQ(c.sock.SslPeerCert().Subject, "CN=localhost");
  ASSERT_TRUE(c.WaitLines(1));
  c.sock.SendStr("via proxy\n");
  ASSERT_TRUE(c.WaitLines(2));
  EXPECT_EQ(c.lines, (std::vector<std::string>{"hello tls\n", "echo:via proxy\n"}));
}

// ---- the context -----------------------------------------------------------------------------

TEST(TlsContext, ReportsFilesAndFreezesOnceInUse) {
  TSslContext bad;
  bad.SetCertFile("/nonexistent/server.pem");
  const std::string failure = Raised([&] { bad.Prepare(); });
  EXPECT_TRUE(Contains(failure, "cannot load the certificate /nonexistent/server.pem")) << failure;
  TSslContext mismatched;
  mismatched.SetCertFile(TTestCerts::Get().server.Cert);
  mismatched.SetKeyFile(TTestCerts::Get().client.Key);
  EXPECT_TRUE(Contains(Raised([&] { mismatched.Prepare(); }), "key values mismatch"));

  TSslContext good;
  good.SetCaFile(TTestCerts::Get().ca);
  good.Prepare();
  EXPECT_TRUE(good.Prepared());
  EXPECT_TRUE(Contains(Raised([&] { good.SetMinVersion(sslTls13); }), "in use"));

  // A socket whose context cannot be made fails its session with SslErrContext.
  TTlsServer server(ServerContext(TTestCerts::Get().server));
  auto broken = std::make_shared<TSslContext>();
  broken->SetCaFile("/nonexistent/ca.pem");
  TTlsClient c(broken);
  c.Connect("localhost", server.Port());
  ASSERT_TRUE(PumpUntil([&] { return c.closed; }));
  EXPECT_EQ(c.log.front(), "handshake(" + std::to_string(SslErrContext) + ")");
}

}  // namespace
}  // namespace nuv::test
