// Request-reply server: each client sends the sensor query 0xBB 0x82, the server answers
// with the 10-byte reply record in one send, and the client sends its next query when the
// reply has come. The same server is written three times (request_reply_servers.h), each
// on one thread of this process: on our TWSocketServer (line mode, line end 0x82, as the
// simulator runs its clients; and raw), on Boost.Asio and on libuv. The load comes from a
// generator of our own on plain epoll in a thread of its own, at 1, 100 and 1000
// connections. (net_load runs the same servers as processes of their own.) Prints replies per second and the
// 99th percentile of the reply latency for each, and ours against the two others.
// With --paired=N it runs N rounds of short windows instead, all servers in each round,
// and compares them round by round (see RunPaired).
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_flags.h"
#include "request_reply_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

using nuv::bench::kQuery;
using nuv::bench::kReply;
// The load's warm-up and counting window (the paired mode shortens them).
auto kWarmUp = std::chrono::milliseconds(200);
auto kWindow = std::chrono::milliseconds(1000);

// ---- threads ---------------------------------------------------------------------------

// The server and the load each get a processor of their own (the last two the process may
// use), so that runs of the three servers meet the same conditions on a shared machine.
void PinToCpu(int rank) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[cpus.size() - 1 - static_cast<std::size_t>(rank)], &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}
constexpr int kServerCpu = 0;
constexpr int kLoadCpu = 1;

// ---- the load generator ---------------------------------------------------------------

struct TLoadResult {
  double repliesPerSecond = 0;
  double p99Us = 0;
  double serverCpuNs = 0;  // the server thread's processor time per reply
  double loadCpuNs = 0;    // the load thread's
  bool ok = false;
};

double CpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

class TLoad {
 public:
  // serverClock: the server thread's processor-time clock.
  TLoadResult Run(int port, int connections, clockid_t serverClock) {
    serverClock_ = serverClock;
    PinToCpu(kLoadCpu);
    const int ep = epoll_create1(0);
    std::vector<TConn> conns(static_cast<std::size_t>(connections));
    bool ok = true;
    for (std::size_t i = 0; i < conns.size() && ok; ++i) {
      conns[i].fd = nuv::bench::ConnectLoopback(port);
      ok = conns[i].fd >= 0;
      if (!ok) break;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    TLoadResult result;
    if (ok) result = Drive(ep, conns);
    for (const TConn& c : conns)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
    return result;
  }

 private:
  struct TConn {
    int fd = -1;
    int got = 0;
    Clock::time_point sent;
  };
  clockid_t serverClock_{};

  static bool SendQuery(TConn& c) {
    c.got = 0;
    c.sent = Clock::now();
    return ::send(c.fd, kQuery, sizeof kQuery, MSG_NOSIGNAL) == sizeof kQuery;
  }

  TLoadResult Drive(int ep, std::vector<TConn>& conns) {
    std::vector<std::uint32_t> latenciesNs;
    latenciesNs.reserve(1 << 20);
    long replies = 0;
    for (TConn& c : conns)
      if (!SendQuery(c)) return {};
    const auto start = Clock::now();
    const auto from = start + kWarmUp;
    const auto until = from + kWindow;
    std::array<epoll_event, 256> events;
    char buf[256];
    bool counting = false;
    double serverFrom = 0, loadFrom = 0;
    for (;;) {
      const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      const auto now = Clock::now();
      if (now >= until) break;
      if (!counting && now >= from) {
        counting = true;
        serverFrom = CpuNs(serverClock_);
        loadFrom = CpuNs(CLOCK_THREAD_CPUTIME_ID);
      }
      if (n == 0 && now - start > std::chrono::seconds(5)) return {};  // the server stalled
      for (int i = 0; i < n; ++i) {
        TConn& c = conns[events[static_cast<std::size_t>(i)].data.u64];
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          return {};
        }
        c.got += static_cast<int>(r);
        if (c.got < static_cast<int>(sizeof kReply)) continue;
        if (now >= from) {
          ++replies;
          latenciesNs.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sent).count()));
        }
        if (!SendQuery(c)) return {};
      }
    }
    TLoadResult r;
    r.ok = replies > 0 && counting;
    if (r.ok) {
      r.serverCpuNs = (CpuNs(serverClock_) - serverFrom) / static_cast<double>(replies);
      r.loadCpuNs = (CpuNs(CLOCK_THREAD_CPUTIME_ID) - loadFrom) / static_cast<double>(replies);
    }
    r.repliesPerSecond = static_cast<double>(replies) / std::chrono::duration<double>(kWindow).count();
    if (!latenciesNs.empty()) {
      auto p = latenciesNs.begin() + static_cast<std::ptrdiff_t>(latenciesNs.size() * 99 / 100);
      std::nth_element(latenciesNs.begin(), p, latenciesNs.end());
      r.p99Us = *p / 1000.0;
    }
    return r;
  }
};

// ---- the servers -----------------------------------------------------------------------

// A server of request_reply_servers.h on a thread of its own: Start returns the port once
// it listens, Stop ends the thread after closing every connection.
template <class Server>
class TServerThread {
 public:
  int Start() {
    std::promise<int> port;
    auto ready = port.get_future();
    thread_ = std::thread([this, &port] {
      PinToCpu(kServerCpu);
      server_.Serve([&port](int p) { port.set_value(p); });
    });
    return ready.get();
  }
  void Stop() {
    server_.Stop();
    thread_.join();
  }
  clockid_t CpuClock() {
    clockid_t c{};
    pthread_getcpuclockid(thread_.native_handle(), &c);
    return c;
  }

 private:
  Server server_;
  std::thread thread_;
};

using TNuvLine = TServerThread<nuv::bench::TNuvServer<true>>;
using TNuvRaw = TServerThread<nuv::bench::TNuvServer<false>>;
using TAsio = TServerThread<nuv::bench::TAsioServer>;
using TUv = TServerThread<nuv::bench::TUvServer>;

// ---- the benchmarks -------------------------------------------------------------------

// One server started, driven through the load's warm-up and window, and stopped.
template <class Server>
TLoadResult RunOnce(int connections) {
  Server server;
  const int port = server.Start();
  const clockid_t serverClock = server.CpuClock();
  TLoadResult r;
  std::thread load([&] { r = TLoad().Run(port, connections, serverClock); });
  load.join();
  server.Stop();
  return r;
}

template <class Server>
void RequestReply(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  TLoadResult r;
  for (auto _ : state) {
    r = RunOnce<Server>(connections);
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  if (!r.ok) {
    state.SkipWithError("the load did not complete");
    return;
  }
  state.counters["replies_per_s"] = r.repliesPerSecond;
  state.counters["p99_us"] = r.p99Us;
  state.counters["server_cpu_ns"] = r.serverCpuNs;
  state.counters["load_cpu_ns"] = r.loadCpuNs;
}

void Nuv(benchmark::State& state) { RequestReply<TNuvLine>(state); }
void NuvRaw(benchmark::State& state) { RequestReply<TNuvRaw>(state); }
void Asio(benchmark::State& state) { RequestReply<TAsio>(state); }
void Libuv(benchmark::State& state) { RequestReply<TUv>(state); }

#define NUV_SERVER_BENCH(f) BENCHMARK(f)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()
NUV_SERVER_BENCH(Nuv);
NUV_SERVER_BENCH(NuvRaw);
NUV_SERVER_BENCH(Asio);
NUV_SERVER_BENCH(Libuv);

// Prints the runs as usual, then one line per connection count: the three servers side by
// side and ours against each (with repetitions, the medians).
class TSummary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const auto rate = r.counters.find("replies_per_s");
      const auto p99 = r.counters.find("p99_us");
      const auto cpu = r.counters.find("server_cpu_ns");
      if (rate == r.counters.end() || p99 == r.counters.end() || cpu == r.counters.end()) continue;
      const std::string name = r.run_name.function_name;
      const int conns = std::stoi(r.run_name.args);
      TFigure& f = results_[conns][name];
      if (median || !f.median) f = {rate->second.value, p99->second.value, cpu->second.value, median};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [conns, byServer] : results_) {
      auto get = [&](const char* n) {
        const auto it = byServer.find(n);
        return it == byServer.end() ? TFigure{} : it->second;
      };
      const TFigure asio = get("Asio"), uv = get("Libuv");
      // Ours in line mode, then with the handler counting the query ends itself.
      for (const auto& [label, name] : {std::pair{"nuv", "Nuv"}, std::pair{"nuv raw", "NuvRaw"}}) {
        const TFigure nuv = get(name);
        if (nuv.rate <= 0) continue;
        std::printf(
            "%4d connections: replies/s %s %.0f, asio %.0f, libuv %.0f (%s/asio %.2f, %s/libuv %.2f);"
            " p99 us %.1f, asio %.1f, libuv %.1f; server cpu ns/reply %.0f, asio %.0f, libuv %.0f\n",
            conns, label, nuv.rate, asio.rate, uv.rate, label, asio.rate > 0 ? nuv.rate / asio.rate : 0,
            label, uv.rate > 0 ? nuv.rate / uv.rate : 0, nuv.p99, asio.p99, uv.p99, nuv.cpuNs,
            asio.cpuNs, uv.cpuNs);
      }
    }
  }

 private:
  struct TFigure {
    double rate = 0;
    double p99 = 0;
    double cpuNs = 0;
    bool median = false;
  };
  std::map<int, std::map<std::string, TFigure>> results_;
};

// ---- the paired mode ------------------------------------------------------------------
// --paired=N: for each connection count, N rounds in which the servers run one after the
// other in short windows (the order turning each round), so that every round compares
// them under nearly the same load of the machine; prints the medians of each server and
// of ours against each peer round by round. Runs swing by a factor of two within minutes
// on a shared machine, which ratios of separate medians do not cancel.

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

int RunPaired(int rounds) {
  using TRun = TLoadResult (*)(int);
  const std::array<std::pair<const char*, TRun>, 4> servers = {
      std::pair{"nuv", &RunOnce<TNuvLine>}, std::pair{"asio", &RunOnce<TAsio>},
      std::pair{"libuv", &RunOnce<TUv>}, std::pair{"nuv raw", &RunOnce<TNuvRaw>}};
  for (const int conns : {1, 100, 1000}) {
    std::array<std::vector<double>, 4> rate, cpu, p99;
    std::array<std::vector<double>, 4> ratio;  // nuv and nuv raw, each against asio and libuv
    for (int r = 0; r < rounds; ++r) {
      std::array<TLoadResult, 4> got;
      for (std::size_t k = 0; k < servers.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % servers.size();
        got[i] = servers[i].second(conns);
        if (!got[i].ok) {
          std::fprintf(stderr, "%s at %d connections: the load did not complete\n", servers[i].first, conns);
          return 1;
        }
      }
      for (std::size_t i = 0; i < servers.size(); ++i) {
        rate[i].push_back(got[i].repliesPerSecond);
        cpu[i].push_back(got[i].serverCpuNs);
        p99[i].push_back(got[i].p99Us);
      }
      for (std::size_t ours : {0u, 3u}) {
        ratio[ours == 0 ? 0 : 2].push_back(got[ours].repliesPerSecond / got[1].repliesPerSecond);
        ratio[ours == 0 ? 1 : 3].push_back(got[ours].repliesPerSecond / got[2].repliesPerSecond);
      }
    }
    std::printf(
        "%4d connections, %d rounds: replies/s nuv %.0f, asio %.0f, libuv %.0f, nuv raw %.0f; per "
        "round nuv/asio %.3f, nuv/libuv %.3f, nuv raw/asio %.3f, nuv raw/libuv %.3f; p99 us %.1f, "
        "%.1f, %.1f, %.1f; server cpu ns/reply %.0f, %.0f, %.0f, %.0f\n",
        conns, rounds, Median(rate[0]), Median(rate[1]), Median(rate[2]), Median(rate[3]),
        Median(ratio[0]), Median(ratio[1]), Median(ratio[2]), Median(ratio[3]), Median(p99[0]),
        Median(p99[1]), Median(p99[2]), Median(p99[3]), Median(cpu[0]), Median(cpu[1]),
        Median(cpu[2]), Median(cpu[3]));
    std::fflush(stdout);
  }
  return 0;
}

// Takes --paired=N out of the arguments (0 when absent).
int TakePairedFlag(int& argc, char** argv) {
  int rounds = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--paired=", 9) == 0)
      rounds = std::atoi(argv[i] + 9);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  return rounds;
}

// 1000 connections take about 2000 descriptors in this one process.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want = std::min<rlim_t>(r.rlim_max, 8192);
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rounds = TakePairedFlag(argc, argv); rounds > 0) {
    RaiseDescriptorLimit();
    kWarmUp = std::chrono::milliseconds(100);
    kWindow = std::chrono::milliseconds(300);
    return RunPaired(rounds);
  }
  // A shared machine drifts with its load: by default the servers' runs are interleaved
  // and their medians compared.
  if (!nuv::bench::InitializeWithDefaults(argc, argv,
                                          {"--benchmark_repetitions=3",
                                           "--benchmark_enable_random_interleaving=true",
                                           "--benchmark_report_aggregates_only=true"}))
    return 1;
  RaiseDescriptorLimit();
  TSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
