// TLS handshakes per second: our TWSocketServer with a TLS context against a Boost.Asio
// server of ssl::stream, each on one thread of a process of its own, with the same
// certificate (ECDSA P-256), protocol (TLS 1.3), cipher (TLS_AES_128_GCM_SHA256) and key
// exchange (X25519), and no session resumption, so every connection is a full handshake.
//
// Both servers answer the client's close_notify with their own before they close.
//
// The load (a process of its own, plain OpenSSL on non-blocking sockets and epoll, one
// thread per processor left) keeps --connections handshakes going: connect, handshake,
// close_notify, close, and the next one. Each round runs the servers in turn (the first
// one turning each round), counts over a window after a warm-up, and takes the server's
// processor time from its process clock. Prints min / median / max over the rounds of
// handshakes per second and of the server's processor time per handshake, and the ratio
// of ours to Asio's round by round.
//
// Then the memory of idle sessions: --idle (2000) sessions open after their handshake, the
// server's resident set per session (from /proc).
//
// Then TLS bulk: --bulk-mib (1024) through our TWSocket (send blocks of 1460 and of 16384
// bytes) against a plain non-blocking OpenSSL loop, both ends on one thread each time.
//
//   tls_bench [--rounds=5] [--seconds=2] [--connections=32] [--only=nuv|asio] [--bulk-mib=M]
//             [--idle=N]
//
// The server takes the last processor of the set the program may use, the load the rest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <nuv/WSocketS/WSocketS.h>
#include "bench_process.h"
#include "socket_bench_util.h"
#include "bench_stats.h"
#include "tls/TestCerts.h"

namespace {

using nuv::bench::CpuOfRank;
using nuv::bench::ProcessCpuMs;

struct TShared {
  std::atomic<int> port{0};
  std::atomic<long> handshakes{0};  // completed by the load
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<int> idlePhase{0};  // the idle-memory clients' progress (IdleBytesPerSession)
};
TShared* g_shared = nullptr;

struct TFiles {
  std::string cert, key;
};

// The one server setting both servers share.
void ConfigureServer(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
}

// ---- the servers -----------------------------------------------------------------------

// Our server context with the shared settings.
std::shared_ptr<nuv::TSslContext> NuvServerContext(const TFiles& f) {
  auto ctx = std::make_shared<nuv::TSslContext>();
  ctx->SetCertFile(f.cert);
  ctx->SetKeyFile(f.key);
  ctx->Prepare();
  ConfigureServer(ctx->Handle());
  return ctx;
}

void ServeNuv(const TFiles& f) {
  using namespace nuv;
  const auto ctx = NuvServerContext(f);
  TWSocketServer server(nullptr);
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.SetListenBacklog(1024);
  server.SetBanner("");
  server.SetSslContext(ctx);
  server.SetSslEnable(true);
  server.OnClientCreate = [](TObject*, TWSocketClient* c) {
    c->SetComponentOptions(c->ComponentOptions().With(wsoTcpNoDelay));
  };
  server.OnClientConnect = [](TObject*, TWSocketClient* c, WORD) {
    c->OnDataAvailable = [c](TObject*, WORD) {
      char buf[256];
      while (c->Receive(buf, sizeof buf) > 0) {
      }
    };
  };
  server.Listen();
  g_shared->port = std::atoi(server.GetXPort().c_str());
  const DWORD thread = GetCurrentThreadId();
  std::thread watch([thread] {
    while (!g_shared->stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PostThreadMessage(thread, WM_QUIT, 0, 0);
  });
  server.MessageLoop();
  watch.join();
}

void ServeAsio(const TFiles& f) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(f.cert);
  ctx.use_private_key_file(f.key, asio::ssl::context::pem);
  ConfigureServer(ctx.native_handle());
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(1024);
  g_shared->port = acceptor.local_endpoint().port();

  struct TSession : std::enable_shared_from_this<TSession> {
    TSession(tcp::socket s, asio::ssl::context& c) : stream(std::move(s), c) {}
    void Start() {
      auto self = shared_from_this();
      stream.async_handshake(asio::ssl::stream_base::server, [self](boost::system::error_code ec) {
        if (!ec) self->Read();
      });
    }
    // Until the client's close_notify, which is answered with ours (as our server does:
    // each side sends one before it closes), then the close.
    void Read() {
      auto self = shared_from_this();
      stream.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, std::size_t) {
        if (!ec)
          self->Read();
        else if (ec == asio::error::eof)
          self->stream.async_shutdown([self](boost::system::error_code) {});
      });
    }
    asio::ssl::stream<tcp::socket> stream;
    char buf[256];
  };
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<TSession>(std::move(s), ctx)->Start();
      }
      accept();
    });
  };
  accept();
  std::thread watch([&] {
    while (!g_shared->stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    asio::post(io, [&] { io.stop(); });
  });
  io.run();
  watch.join();
}

// ---- the load ----------------------------------------------------------------------------

// One connection of the load: connecting, handshaking, then closing.
struct TConn {
  int fd = -1;
  SSL* ssl = nullptr;
};

void LoadThread(SSL_CTX* ctx, int port, int connections) {
  const int ep = epoll_create1(0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<TConn> conns(static_cast<std::size_t>(connections));
  auto open = [&](TConn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ++g_shared->failures;
    }
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_connect_state(c.ssl);
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLET;
    e.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
  };
  auto close = [&](TConn& c) {
    SSL_free(c.ssl);
    ::close(c.fd);
    c = TConn{};
  };
  // Drives the handshake; true once the connection is done with (and reopened).
  auto step = [&](TConn& c) {
    const int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
      SSL_shutdown(c.ssl);
      ++g_shared->handshakes;
    } else {
      const int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      if (!g_shared->stop) ++g_shared->failures;
      ERR_clear_error();
    }
    close(c);
    if (!g_shared->stop) open(c);
  };
  for (TConn& c : conns) open(c);
  epoll_event events[256];
  while (!g_shared->stop) {
    const int n = epoll_wait(ep, events, 256, 10);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<TConn*>(events[i].data.ptr);
      if (c->ssl != nullptr) step(*c);
    }
  }
  for (TConn& c : conns)
    if (c.ssl != nullptr) close(c);
  ::close(ep);
}

// The client's side of the settings: the same protocol, cipher and group, the server
// checked against the CA.
SSL_CTX* ClientContext(const std::string& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

void RunLoad(const std::string& ca, int port, int connections, const std::vector<int>& cpus) {
  SSL_CTX* ctx = ClientContext(ca);
  std::vector<std::thread> threads;
  const int n = std::max<int>(1, static_cast<int>(cpus.size()));
  for (int t = 0; t < n; ++t)
    threads.emplace_back(LoadThread, ctx, port, std::max(1, connections / n));
  for (auto& t : threads) t.join();
  SSL_CTX_free(ctx);
}

// ---- bulk --------------------------------------------------------------------------------

constexpr std::int64_t kBulkWarmup = std::int64_t{64} << 20;
constexpr int kChunk = 64 * 1024;  // the plain loop's writes, every read, our refills

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A connected pair of non-blocking loopback sockets.
void LoopbackPair(int& client, int& server) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  server = ::accept(l, nullptr, nullptr);
  ::close(l);
  for (int fd : {client, server}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A plain non-blocking OpenSSL loop on one thread: both ends' handshakes, then 64 KiB
// writes and reads a turn, waiting only when neither moved. MB/s over total bytes after
// the warm-up.
double BulkPlain(const TFiles& f, const std::string& ca, std::int64_t total) {
  SSL_CTX* cctx = ClientContext(ca);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(sctx, f.cert.c_str());
  SSL_CTX_use_PrivateKey_file(sctx, f.key.c_str(), SSL_FILETYPE_PEM);
  ConfigureServer(sctx);
  int c = -1, r = -1;
  LoopbackPair(c, r);
  SSL* cs = SSL_new(cctx);
  SSL* ss = SSL_new(sctx);
  SSL_set_fd(cs, c);
  SSL_set_fd(ss, r);
  SSL_set_connect_state(cs);
  SSL_set_accept_state(ss);
  SSL_set_mode(cs, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  for (bool c1 = false, s1 = false; !(c1 && s1);) {
    c1 = c1 || SSL_do_handshake(cs) == 1;
    s1 = s1 || SSL_do_handshake(ss) == 1;
  }
  std::vector<char> sbuf(kChunk, 'p'), rbuf(kChunk);
  const std::int64_t all = total + kBulkWarmup;
  std::int64_t sent = 0, received = 0;
  double start = 0;
  while (received < all) {
    if (start == 0 && received >= kBulkWarmup) start = Now();
    bool progress = false;
    if (sent < all) {
      const int n = SSL_write(cs, sbuf.data(), static_cast<int>(std::min<std::int64_t>(kChunk, all - sent)));
      if (n > 0) {
        sent += n;
        progress = true;
      }
    }
    for (int n; (n = SSL_read(ss, rbuf.data(), kChunk)) > 0;) {
      received += n;
      progress = true;
    }
    if (!progress) {
      pollfd p[2] = {{c, static_cast<short>(sent < all ? POLLOUT : 0), 0}, {r, POLLIN, 0}};
      poll(p, 2, 100);
    }
  }
  const double s = Now() - start;
  SSL_free(cs);
  SSL_free(ss);
  ::close(c);
  ::close(r);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return static_cast<double>(received - kBulkWarmup) / s / 1e6;
}

// Our socket, both ends on this thread's message loop: a TWSocket client with TLS
// sending with the given BufSize, refilled by 1 MiB from OnDataSent; the receiver a
// TWSocket that adopted the accepted connection as the TLS server end.
double BulkNuv(const TFiles& f, const std::string& ca, std::int64_t total, int bufSize) {
  using namespace nuv;
  const auto sctx = NuvServerContext(f);
  auto cctx = std::make_shared<TSslContext>();
  cctx->SetCaFile(ca);
  cctx->Prepare();
  SSL_CTX_set_ciphersuites(cctx->Handle(), "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(cctx->Handle(), "X25519");
  const std::int64_t all = total + kBulkWarmup;
  TWSocket listener(nullptr);
  std::unique_ptr<TWSocket> receiver;
  listener.SetAddr("127.0.0.1");
  listener.SetPort("0");
  std::int64_t received = 0;
  double start = 0;
  std::vector<char> rbuf(kChunk);
  listener.OnSessionAvailable = [&](TObject*, WORD) {
    receiver = std::make_unique<TWSocket>(nullptr);
    TWSocket* r = receiver.get();
    r->SetSslContext(sctx);
    r->SetSslMode(sslModeServer);
    r->SetSslEnable(true);
    r->OnDataAvailable = [&, r](TObject*, WORD) {
      for (int n; (n = r->Receive(rbuf.data(), kChunk)) > 0;) received += n;
      if (start == 0 && received >= kBulkWarmup) start = Now();
    };
    r->Dup(listener.Accept());
  };
  listener.Listen();
  TWSocket sender(nullptr);
  sender.SetBufSize(bufSize);
  sender.SetAddr("127.0.0.1");
  sender.SetPort(listener.GetXPort());
  sender.SetSslContext(cctx);
  sender.SetSslEnable(true);
  const std::string block(1 << 20, 'b');
  std::int64_t handed = 0;
  auto refill = [&] {
    if (handed >= all) return;
    const int n = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), all - handed));
    handed += n;
    sender.Send(block.data(), n);
  };
  bool connected = false;
  WORD error = 0;
  sender.OnSessionConnected = [&](TObject*, WORD e) {
    connected = true;
    error = e;
  };
  sender.Connect();
  while (!connected) nuv::bench::Pump([&] { return connected; });
  if (error != 0) {
    std::fprintf(stderr, "our TLS connection failed: %s\n", sender.SslErrorText().c_str());
    return 0;
  }
  sender.OnDataSent = [&](TObject*, WORD) { refill(); };
  refill();
  nuv::bench::Pump([&] { return received >= all; });
  const double s = Now() - start;
  sender.Close();
  return static_cast<double>(received - kBulkWarmup) / s / 1e6;
}

// ---- memory of idle sessions --------------------------------------------------------------

// The server's resident set in KiB, from /proc.
long ResidentKb(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}


// ---- the rounds --------------------------------------------------------------------------

struct TServer {
  const char* name;
  void (*serve)(const TFiles&);
};

struct TResult {
  double perSecond = 0;
  double cpuUsPerHandshake = 0;
  bool ok = false;
};

// A fresh server process on the first processor, once it listens.
pid_t StartServer(const TServer& s, const TFiles& files) {
  new (g_shared) TShared;
  std::fflush(stdout);
  const pid_t server = nuv::bench::Fork([&] {
    nuv::bench::PinProcess({CpuOfRank(0)});
    s.serve(files);
  });
  while (g_shared->port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

TResult RunOnce(const TServer& s, const TFiles& files, const std::string& ca, int connections,
                double seconds) {
  const pid_t server = StartServer(s, files);
  const std::vector<int> loadCpus = nuv::bench::CpusAfterRank(1);
  const pid_t load = nuv::bench::Fork([&] {
    nuv::bench::PinProcess(loadCpus);
    RunLoad(ca, g_shared->port, connections, loadCpus);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  const long h0 = g_shared->handshakes;
  const double c0 = ProcessCpuMs(server);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long h1 = g_shared->handshakes;
  const double c1 = ProcessCpuMs(server);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long failures = g_shared->failures;
  g_shared->stop = true;
  waitpid(load, nullptr, 0);
  waitpid(server, nullptr, 0);
  TResult r;
  const long n = h1 - h0;
  if (n <= 0) return r;
  r.perSecond = static_cast<double>(n) / wall;
  r.cpuUsPerHandshake = (c1 - c0) * 1e3 / static_cast<double>(n);
  r.ok = failures == 0;
  return r;
}

// Bytes of the server's resident set per idle TLS session: n connections that finished
// their handshake and send nothing, against the server after one such connection (so
// that what the first session sets up once is not counted).
double IdleBytesPerSession(const TServer& s, const TFiles& files, const std::string& ca, int n) {
  const pid_t server = StartServer(s, files);
  // The clients in a process of their own: this one forks every server, which would
  // otherwise start with the clients' freed memory already resident.
  enum : int { kOpening, kOne, kGo, kAll, kFailed };
  std::atomic<int>& phase = g_shared->idlePhase;
  const pid_t clients = nuv::bench::Fork([&] {
    nuv::bench::PinProcess(nuv::bench::CpusAfterRank(1));
    SSL_CTX* ctx = ClientContext(ca);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(g_shared->port.load()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<TConn> conns;
    auto open = [&] {
      TConn c;
      c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, c.fd);
      conns.push_back(c);
      return SSL_connect(c.ssl) == 1;
    };
    bool ok = open();
    phase = ok ? kOne : kFailed;
    while (ok && phase != kGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; ok && i < n; ++i) ok = open();
    phase = ok ? kAll : kFailed;
    while (!g_shared->stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  while (phase == kOpening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  settle();
  const long before = ResidentKb(server);
  if (phase == kOne) phase = kGo;  // the clients go on
  while (phase == kGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  settle();
  const long after = ResidentKb(server);
  const bool ok = phase == kAll;
  g_shared->stop = true;
  waitpid(clients, nullptr, 0);
  waitpid(server, nullptr, 0);
  if (!ok) {
    std::fprintf(stderr, "%s: an idle session could not be made\n", s.name);
    return 0;
  }
  return static_cast<double>(after - before) * 1024.0 / n;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 2;
  int connections = 32;
  int bulkMiB = 1024;
  int idle = 2000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::max(0.2, std::atof(a.c_str() + 10));
    } else if (a.rfind("--connections=", 0) == 0) {
      connections = std::max(1, std::atoi(a.c_str() + 14));
    } else if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else if (a.rfind("--bulk-mib=", 0) == 0) {
      bulkMiB = std::max(0, std::atoi(a.c_str() + 11));
    } else if (a.rfind("--idle=", 0) == 0) {
      idle = std::max(0, std::atoi(a.c_str() + 7));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds=R] [--seconds=S] [--connections=N] [--only=nuv|asio] "
                   "[--bulk-mib=M] [--idle=N]\n",
                   argv[0]);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  char dirTemplate[] = "/tmp/nuv-tls-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;
  nuvtest::TTestCa ca(dir);
  const auto leaf = ca.Issue("server", {"127.0.0.1"});
  const TFiles files{leaf.Cert, leaf.Key};
  void* shared = mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_shared = static_cast<TShared*>(shared);

  std::vector<TServer> servers{{"nuv", &ServeNuv}, {"asio", &ServeAsio}};
  if (!only.empty())
    servers.erase(std::remove_if(servers.begin(), servers.end(), [&](const TServer& s) { return only != s.name; }),
                  servers.end());
  std::printf("TLS 1.3 handshakes, ECDSA P-256, X25519, TLS_AES_128_GCM_SHA256, no resumption; "
              "server on cpu %d, load on %zu cpus, %d connections, %d rounds of %.1f s\n",
              CpuOfRank(0), nuv::bench::CpusAfterRank(1).size(), connections, rounds, seconds);
  std::vector<std::vector<TResult>> results(servers.size());
  std::vector<double> rateRatio, cpuRatio;
  for (int r = 0; r < rounds; ++r) {
    std::vector<TResult> round(servers.size());
    for (std::size_t k = 0; k < servers.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % servers.size();
      round[i] = RunOnce(servers[i], files, ca.CaFile(), connections, seconds);
      if (!round[i].ok) std::fprintf(stderr, "%s: handshakes failed in round %d\n", servers[i].name, r + 1);
    }
    for (std::size_t i = 0; i < servers.size(); ++i) results[i].push_back(round[i]);
    if (servers.size() == 2 && round[1].perSecond > 0 && round[0].cpuUsPerHandshake > 0) {
      rateRatio.push_back(round[0].perSecond / round[1].perSecond);
      cpuRatio.push_back(round[1].cpuUsPerHandshake / round[0].cpuUsPerHandshake);
    }
  }
  std::printf("%-6s %28s %30s\n", "server", "handshakes/s min/med/max", "server CPU us/handshake");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::vector<double> rate, cpu;
    for (const TResult& x : results[i]) {
      rate.push_back(x.perSecond);
      cpu.push_back(x.cpuUsPerHandshake);
    }
    const auto a = nuv::bench::Spread(rate), b = nuv::bench::Spread(cpu);
    std::printf("%-6s %9.0f %9.0f %9.0f %9.1f %9.1f %9.1f\n", servers[i].name, a.min, a.median, a.max, b.min,
                b.median, b.max);
  }
  if (!rateRatio.empty()) {
    const auto a = nuv::bench::Spread(rateRatio), b = nuv::bench::Spread(cpuRatio);
    // The median to three places: the two servers are close enough for the third to count.
    std::printf("nuv/asio round by round: handshakes/s %.2f / %.3f / %.2f, handshakes per CPU second "
                "%.2f / %.3f / %.2f\n",
                a.min, a.median, a.max, b.min, b.median, b.max);
  }
  if (idle > 0) {
    // Both ends of every session in this process and the server: the descriptors.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < static_cast<rlim_t>(idle) + 64) {
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(idle) + 64);
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::printf("\nIdle TLS sessions: the server's resident set per session with %d open, "
                "min/med/max of %d rounds:\n", idle, rounds);
    std::vector<std::vector<double>> bytes(servers.size());
    for (int r = 0; r < rounds; ++r)
      for (std::size_t k = 0; k < servers.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % servers.size();
        bytes[i].push_back(IdleBytesPerSession(servers[i], files, ca.CaFile(), idle));
      }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const auto a = nuv::bench::Spread(bytes[i]);
      std::printf("  %-6s %8.0f %8.0f %8.0f bytes\n", servers[i].name, a.min, a.median, a.max);
    }
  }
  if (bulkMiB > 0) {
    // Bulk on the last processor, the rounds turning the order of the three.
    nuv::bench::PinProcess({CpuOfRank(0)});
    const std::int64_t total = std::int64_t{bulkMiB} << 20;
    std::vector<double> plain, nuv1460, nuv16k, r1460, r16k;
    for (int r = 0; r < rounds; ++r) {
      double p = 0, a = 0, b = 0;
      for (int k = 0; k < 3; ++k) {
        switch ((k + r) % 3) {
          case 0: p = BulkPlain(files, ca.CaFile(), total); break;
          case 1: a = BulkNuv(files, ca.CaFile(), total, 1460); break;
          default: b = BulkNuv(files, ca.CaFile(), total, 16384); break;
        }
      }
      plain.push_back(p);
      nuv1460.push_back(a);
      nuv16k.push_back(b);
      r1460.push_back(a / p);
      r16k.push_back(b / p);
    }
    std::printf("\nTLS bulk, %d MiB on loopback after 64 MiB of warm-up, both ends on one thread, MB/s "
                "min/med/max and ratio to the plain OpenSSL loop round by round:\n", bulkMiB);
    auto line = [](const char* name, const std::vector<double>& v, const std::vector<double>* ratio) {
      const auto a = nuv::bench::Spread(v);
      std::printf("  %-26s %8.0f %8.0f %8.0f", name, a.min, a.median, a.max);
      if (ratio != nullptr) {
        const auto b = nuv::bench::Spread(*ratio);
        std::printf("   ratio %.2f / %.2f / %.2f", b.min, b.median, b.max);
      }
      std::printf("\n");
    };
    line("plain OpenSSL loop", plain, nullptr);
    line("TWSocket BufSize 1460", nuv1460, &r1460);
    line("TWSocket BufSize 16384", nuv16k, &r16k);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
