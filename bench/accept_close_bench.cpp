// Accepting and closing many connections: the server's processor time to accept N
// connections and to close them again, for N = 4,000, 8,000 and 16,000, on our
// TWSocketServer, on Boost.Asio and on libuv.
//
// Each run forks two processes: the server (one thread serving, one reading commands from
// a pipe) and the load, on plain blocking sockets, which opens the N connections (never
// more than kInFlight ahead of what the server has accepted, so that no handshake is
// dropped for a full backlog) and closes them on command. The server counts its accepts
// and closes in memory shared with this process, which reads the server's processor time
// (every thread of it, user and system) from its process clock: before the load starts,
// once all are accepted and the server is idle, and around the close.
//
// Closing: --close=server (the default) has the server close every client on command
// (ours: DisconnectAll), then the load closes its ends; --close=peer has the load close
// its ends and the server close each client as it hears of it.
//
// Rounds run the three servers in turn (the first one turning each round); prints, for
// each N, min / median / max in ms of each server, and the median round by round of ours
// against each peer. --rounds=R (5), --sizes=4000,8000,16000; --only=nuv runs that server
// alone (for a profile of it); --threads=N has ours serve its clients on N worker threads
// (SetClientThreads) on the server's processor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include <nuv/WSocketS/WSocketS.h>
#include "bench_process.h"

namespace {

using nuv::bench::CpuOfRank;
using nuv::bench::Fork;
using nuv::bench::PinProcess;
using nuv::bench::ProcessCpuMs;

// Connections the load may have open that the server has not accepted yet.
constexpr int kInFlight = 256;

// What the server and the load report to the coordinating process.
struct TShared {
  std::atomic<int> port{0};
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  std::atomic<int> connected{0};  // by the load
  std::atomic<int> loadFailed{0};
};
TShared* g_shared = nullptr;
int g_clientThreads = 0;  // --threads

// ---- processes ------------------------------------------------------------------------

constexpr int kServerRank = 0;
constexpr int kLoadRank = 1;

// N connections on each side, a few descriptors more: the hard limit permitting.
rlim_t RaiseDescriptorLimit(int connections) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  const rlim_t want = std::min<rlim_t>(r.rlim_max, static_cast<rlim_t>(connections) + 64);
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// Reads one command byte; 0 at end of file.
char ReadCommand(int fd) {
  char c = 0;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  return c;
}

// ---- the three servers -------------------------------------------------------------------

// Each serves on its process's main thread and takes the commands 'c' (close every client)
// and 'q' (quit) from a thread of its own that reads the pipe.

void ServeNuv(int commands) {
  using namespace nuv;
  constexpr UINT kClose = WM_USER + 1;
  auto* server = new TWSocketServer(nullptr);
  server->SetAddr("127.0.0.1");
  server->SetPort("0");
  server->SetListenBacklog(1024);
  server->SetBanner("");
  server->SetClientThreads(g_clientThreads);
  server->OnClientConnect = [](TObject*, TWSocketClient*, WORD) { ++g_shared->accepted; };
  server->OnClientDisconnect = [](TObject*, TWSocketClient*, WORD) { ++g_shared->closed; };
  server->Listen();
  const DWORD thread = GetCurrentThreadId();
  std::thread reader([commands, thread] {
    for (char c; (c = ReadCommand(commands)) != 0 && c != 'q';)
      if (c == 'c') PostThreadMessage(thread, kClose, 0, 0);
    PostThreadMessage(thread, WM_QUIT, 0, 0);
  });
  g_shared->port = std::stoi(server->GetXPort());
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0) > 0) {
    if (msg.hwnd == 0 && msg.message == kClose)
      server->DisconnectAll();
    else
      DispatchMessage(&msg);
  }
  reader.join();
  delete server;
}

void ServeAsio(int commands) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io{1};
  struct TSession;
  using TSessions = std::list<std::shared_ptr<TSession>>;
  struct TSession : std::enable_shared_from_this<TSession> {
    explicit TSession(tcp::socket s) : socket(std::move(s)) {}
    void Read(TSessions& sessions) {
      socket.async_read_some(boost::asio::buffer(buf),
                             [self = shared_from_this(), &sessions](boost::system::error_code ec, std::size_t) {
                               if (!ec) return self->Read(sessions);
                               if (ec == boost::asio::error::operation_aborted) return;
                               self->socket.close();
                               sessions.erase(self->at);
                               ++g_shared->closed;
                             });
    }
    tcp::socket socket;
    TSessions::iterator at;
    std::array<char, 64> buf{};
  };
  TSessions sessions;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(at.protocol());
  acceptor.bind(at);
  acceptor.listen(1024);
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto session = std::make_shared<TSession>(std::move(s));
      session->at = sessions.insert(sessions.end(), session);
      ++g_shared->accepted;
      session->Read(sessions);
      accept();
    });
  };
  accept();
  auto work = boost::asio::make_work_guard(io);  // until 'q'
  std::thread reader([&, commands] {
    for (char c; (c = ReadCommand(commands)) != 0 && c != 'q';) {
      if (c != 'c') continue;
      boost::asio::post(io, [&] {
        for (auto& s : sessions) {
          s->socket.close();
          ++g_shared->closed;
        }
        sessions.clear();
      });
    }
    boost::asio::post(io, [&] { io.stop(); });
  });
  g_shared->port = acceptor.local_endpoint().port();
  io.run();
  reader.join();
}

struct TUvConn {
  uv_tcp_t tcp;
  char buf[64];
};
std::unordered_set<TUvConn*>* g_uvConns = nullptr;

void UvFreeConn(uv_handle_t* h) {
  auto* c = static_cast<TUvConn*>(h->data);
  if (g_uvConns->erase(c) != 0) ++g_shared->closed;
  delete c;
}

void ServeUv(int commands) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::unordered_set<TUvConn*> conns;
  g_uvConns = &conns;
  uv_tcp_t listener;
  uv_tcp_init(&loop, &listener);
  listener.data = nullptr;
  sockaddr_in at{};
  uv_ip4_addr("127.0.0.1", 0, &at);
  uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&at), 0);
  uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 1024, [](uv_stream_t* l, int status) {
    if (status < 0) return;
    auto* c = new TUvConn;
    uv_tcp_init(l->loop, &c->tcp);
    c->tcp.data = c;
    if (uv_accept(l, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), &UvFreeConn);
      return;
    }
    g_uvConns->insert(c);
    ++g_shared->accepted;
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(&c->tcp),
        [](uv_handle_t* h, std::size_t, uv_buf_t* b) {
          auto* conn = static_cast<TUvConn*>(h->data);
          *b = uv_buf_init(conn->buf, sizeof conn->buf);
        },
        [](uv_stream_t* s, ssize_t n, const uv_buf_t*) {
          if (n < 0) uv_close(reinterpret_cast<uv_handle_t*>(s), &UvFreeConn);
        });
  });
  sockaddr_in bound{};
  int len = sizeof bound;
  uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr*>(&bound), &len);
  // The reader passes each command through `command` and wakes the loop.
  static std::atomic<char> command{0};
  uv_async_t wake;
  uv_async_init(&loop, &wake, [](uv_async_t* a) {
    const char c = command.exchange(0);
    if (c == 'c') {
      for (TUvConn* conn : *g_uvConns)
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&conn->tcp)))
          uv_close(reinterpret_cast<uv_handle_t*>(&conn->tcp), &UvFreeConn);
    } else if (c == 'q') {
      uv_walk(a->loop, [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, h->type == UV_TCP && h->data ? &UvFreeConn : nullptr);
      }, nullptr);
    }
  });
  std::thread reader([&wake, commands] {
    char c;
    do {
      c = ReadCommand(commands);
      if (c == 0) c = 'q';
      // One command at a time: the next waits until the loop took this one.
      while (command.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      command = c;
      uv_async_send(&wake);
    } while (c != 'q');
  });
  g_shared->port = ntohs(bound.sin_port);
  uv_run(&loop, UV_RUN_DEFAULT);
  reader.join();
  uv_loop_close(&loop);
}

// ---- the load ------------------------------------------------------------------------------

void RunLoad(int port, int connections, int commands) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(connections));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < connections; ++i) {
    while (i - g_shared->accepted.load() >= kInFlight) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("load: connect");
      g_shared->loadFailed = 1;
      break;
    }
    fds.push_back(fd);
    g_shared->connected = i + 1;
  }
  // Until told to close (or the coordinator went away).
  ReadCommand(commands);
  for (int fd : fds) ::close(fd);
}

// ---- the coordinator ---------------------------------------------------------------------

// Waits until the condition holds and the process has used no processor time for 30 ms;
// returns its processor time then, or -1 after the time limit.
double WaitSettled(pid_t pid, const std::function<bool()>& done, int limitSeconds = 120) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  double last = -2;
  int still = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double now = ProcessCpuMs(pid);
    if (!done()) {
      still = 0;
      last = now;
      continue;
    }
    still = now == last ? still + 1 : 0;
    last = now;
    if (still >= 3) return now;
  }
  return -1;
}

enum class TCloseBy { server, peer };

struct TPhases {
  double acceptMs = -1;
  double closeMs = -1;
};

using TServe = void (*)(int commands);

// A process that took its last command and ended is no failure (SIGPIPE is ignored).
void Send(int fd, char c) {
  if (::write(fd, &c, 1) != 1 && errno != EPIPE) std::perror("command");
}

TPhases RunOnce(TServe serve, int connections, TCloseBy closeBy) {
  TPhases r;
  new (g_shared) TShared;
  int serverPipe[2], loadPipe[2];
  if (pipe(serverPipe) != 0 || pipe(loadPipe) != 0) return r;
  const pid_t server = Fork([&] {
    ::close(serverPipe[1]);
    ::close(loadPipe[0]);
    ::close(loadPipe[1]);
    PinProcess({CpuOfRank(kServerRank)});
    serve(serverPipe[0]);
  });
  ::close(serverPipe[0]);
  while (g_shared->port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double start = WaitSettled(server, [] { return true; });
  const pid_t load = Fork([&] {
    ::close(serverPipe[1]);
    ::close(loadPipe[1]);
    PinProcess({CpuOfRank(kLoadRank)});
    RunLoad(g_shared->port, connections, loadPipe[0]);
  });
  ::close(loadPipe[0]);
  const double accepted = WaitSettled(server, [&] {
    return g_shared->accepted == connections || g_shared->loadFailed != 0;
  });
  if (g_shared->loadFailed == 0 && start >= 0 && accepted >= 0) {
    r.acceptMs = accepted - start;
    Send(closeBy == TCloseBy::server ? serverPipe[1] : loadPipe[1], 'c');
    const double closed = WaitSettled(server, [&] { return g_shared->closed == connections; });
    if (closed >= 0) r.closeMs = closed - accepted;
  }
  Send(loadPipe[1], 'c');
  Send(serverPipe[1], 'q');
  ::close(loadPipe[1]);
  ::close(serverPipe[1]);
  waitpid(load, nullptr, 0);
  waitpid(server, nullptr, 0);
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f / %.0f / %.0f", *std::min_element(v.begin(), v.end()), Median(v),
                *std::max_element(v.begin(), v.end()));
  return buf;
}

std::vector<int> ParseSizes(const char* text) {
  std::vector<int> sizes;
  for (const char* p = text; *p != 0;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n <= 0) break;
    sizes.push_back(static_cast<int>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<int> sizes = {4000, 8000, 16000};
  TCloseBy closeBy = TCloseBy::server;
  std::string onlyName;  // --only=nuv: that server alone, for a profile of it
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0) {
      onlyName = a.substr(7);
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--sizes=", 0) == 0) {
      sizes = ParseSizes(a.c_str() + 8);
    } else if (a.rfind("--threads=", 0) == 0) {
      g_clientThreads = std::max(0, std::atoi(a.c_str() + 10));
    } else if (a == "--close=server" || a == "--close=peer") {
      closeBy = a == "--close=peer" ? TCloseBy::peer : TCloseBy::server;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=R] [--sizes=N,N,...] [--close=server|peer] [--only=nuv|asio|libuv] [--threads=N]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  const rlim_t limit = RaiseDescriptorLimit(*std::max_element(sizes.begin(), sizes.end()));
  std::printf("descriptor limit %llu per process; server on cpu %d, load on cpu %d; %d rounds; close by %s; ours on %d client threads\n",
              static_cast<unsigned long long>(limit), CpuOfRank(kServerRank), CpuOfRank(kLoadRank), rounds,
              closeBy == TCloseBy::server ? "the server" : "the peer", g_clientThreads);
  std::fflush(stdout);
  void* shared = mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_shared = static_cast<TShared*>(shared);

  const std::array<std::pair<const char*, TServe>, 3> servers = {
      std::pair{"nuv", &ServeNuv}, std::pair{"asio", &ServeAsio}, std::pair{"libuv", &ServeUv}};
  const char* only = nullptr;
  for (const auto& [name, serve] : servers)
    if (onlyName == name) only = name;
  if (!onlyName.empty() && only == nullptr) {
    std::fprintf(stderr, "--only: nuv, asio or libuv\n");
    return 2;
  }
  int status = 0;
  for (const int n : sizes) {
    if (static_cast<rlim_t>(n) + 16 > limit) {
      std::printf("%d connections: over the descriptor limit, skipped\n", n);
      continue;
    }
    std::array<std::vector<double>, 3> accept, close;
    std::array<std::vector<double>, 2> acceptRatio, closeRatio;  // ours against asio, libuv
    for (int r = 0; r < rounds; ++r) {
      std::array<TPhases, 3> got;
      for (std::size_t k = 0; k < servers.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % servers.size();
        if (only != nullptr && only != servers[i].first) continue;
        got[i] = RunOnce(servers[i].second, n, closeBy);
        if (got[i].acceptMs < 0 || got[i].closeMs < 0) {
          std::fprintf(stderr, "%s at %d connections: the run did not complete\n", servers[i].first, n);
          status = 1;
        }
      }
      for (std::size_t i = 0; i < servers.size(); ++i) {
        if (got[i].acceptMs >= 0) accept[i].push_back(got[i].acceptMs);
        if (got[i].closeMs >= 0) close[i].push_back(got[i].closeMs);
      }
      for (std::size_t p = 1; p < servers.size(); ++p) {
        if (got[0].acceptMs > 0 && got[p].acceptMs > 0) acceptRatio[p - 1].push_back(got[0].acceptMs / got[p].acceptMs);
        if (got[0].closeMs > 0 && got[p].closeMs > 0) closeRatio[p - 1].push_back(got[0].closeMs / got[p].closeMs);
      }
    }
    std::printf("%5d connections, server cpu ms min / median / max:\n", n);
    for (std::size_t i = 0; i < servers.size(); ++i)
      std::printf("  %-5s accept %-20s close %s\n", servers[i].first, Spread(accept[i]).c_str(),
                  Spread(close[i]).c_str());
    std::printf("  per round nuv/asio: accept %.2f, close %.2f; nuv/libuv: accept %.2f, close %.2f\n",
                Median(acceptRatio[0]), Median(closeRatio[0]), Median(acceptRatio[1]), Median(closeRatio[1]));
    std::fflush(stdout);
  }
  munmap(shared, sizeof(TShared));
  return status;
}
