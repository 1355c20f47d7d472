// TLS handshakes per second: our TWSocketServer with a TLS context against a Boost.Asio
// server of ssl::stream, each on one thread of a process of its own, with the same
// certificate (ECDSA P-256), protocol (TLS 1.3), cipher (TLS_AES_128_GCM_SHA256) and key
// exchange (X25519), and no session resumption, so every connection is a full handshake.
//
// The load (a process of its own, plain OpenSSL on non-blocking sockets and epoll, one
// thread per processor left) keeps --connections handshakes going: connect, handshake,
// close_notify, close, and the next one. Each round runs the servers in turn (the first
// one turning each round), counts over a window after a warm-up, and takes the server's
// processor time from its process clock. Prints min / median / max over the rounds of
// handshakes per second and of the server's processor time per handshake, and the ratio
// of ours to Asio's round by round.
//
//   tls_bench [--rounds=5] [--seconds=2] [--connections=32] [--only=nuv|asio]
//
// The server takes the last processor of the set the program may use, the load the rest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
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

void ServeNuv(const TFiles& f) {
  using namespace nuv;
  auto ctx = std::make_shared<TSslContext>();
  ctx->SetCertFile(f.cert);
  ctx->SetKeyFile(f.key);
  ctx->Prepare();
  ConfigureServer(ctx->Handle());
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
    void Read() {
      auto self = shared_from_this();
      stream.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, std::size_t) {
        if (!ec) self->Read();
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

void RunLoad(const std::string& ca, int port, int connections, const std::vector<int>& cpus) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::vector<std::thread> threads;
  const int n = std::max<int>(1, static_cast<int>(cpus.size()));
  for (int t = 0; t < n; ++t)
    threads.emplace_back(LoadThread, ctx, port, std::max(1, connections / n));
  for (auto& t : threads) t.join();
  SSL_CTX_free(ctx);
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

TResult RunOnce(const TServer& s, const TFiles& files, const std::string& ca, int connections,
                double seconds) {
  new (g_shared) TShared;
  std::fflush(stdout);
  const pid_t server = nuv::bench::Fork([&] {
    nuv::bench::PinProcess({CpuOfRank(0)});
    s.serve(files);
  });
  while (g_shared->port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 2;
  int connections = 32;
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
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=R] [--seconds=S] [--connections=N] [--only=nuv|asio]\n",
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
    std::printf("nuv/asio round by round: handshakes/s %.2f / %.2f / %.2f, handshakes per CPU second "
                "%.2f / %.2f / %.2f\n",
                a.min, a.median, a.max, b.min, b.median, b.max);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
