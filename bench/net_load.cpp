// The load of the request-reply benchmark, apart from the servers: each server of
// request_reply_servers.h runs as a net_server process of its own, pinned to one
// processor, and this process drives it from load threads on plain epoll pinned to the
// other processors. Run by bench/run_net_bench.sh; by hand:
//   net_load [--cpus=LIST] [--load-threads=N] [--servers=nuv,nuvraw,asio,libuv]
//            [--connections=1,100,1000,10000] [--rounds=5] [--warmup-ms=300]
//            [--window-ms=1000] [--active=100] [--idle=9900] [--perf] [--no-rss]
//            [--server-bin=PATH] [--threads=N]
// --cpus (such as 8-13 or 8,10,12; by default the processors this process may use): the
// first takes the server, the others the load threads (at most one thread each, and no
// more threads than connections). --threads=N: each server serves its connections on N
// threads beside the accepting one (net_server --threads; not libuv) and takes the first
// N processors, the load the others. A server name ending in "@6" (nuv@6, asio@6, ...)
// is that server listening on ::1, the load connecting over IPv6: --servers=nuv,nuv@6
// sets IPv4 beside IPv6 in the same rounds.
//
// One measurement: a fresh server process; every connection made and one query answered
// on each before anything counts; a warm-up; then a counting window, over which the
// server's utime and stime (/proc/<pid>/stat) give its processor time per reply, and the
// replies that came give the rate and the latency (from the query's send to the whole
// reply's arrival). The servers take turns within a round, the order turning from round to
// round, so that each round meets them under nearly the same load of a shared machine;
// the table gives the median and the range over the rounds, and each server's processor
// time per reply against the peers' of the same round.
//
// Then, unless --no-rss, the memory: each server's resident set before any connection and
// with --active connections in request-reply and --idle ones connected after one reply
// each, the growth divided by the number of connections.
//
// --perf runs each server under `perf stat` (software events: task-clock, context switches)
// counting over the window alone.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "request_reply_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

using nuv::bench::kQuery;
constexpr int kReplySize = sizeof nuv::bench::kReply;
// Connections are made in batches this size, each batch answered once before the next, so
// that the server's listen backlog never overflows.
constexpr int kConnectBatch = 256;
constexpr auto kSetupTimeout = std::chrono::seconds(20);

struct TOptions {
  std::vector<int> cpus;
  int loadThreads = 0;  // 0: one per load processor
  std::vector<std::string> servers = {"nuv", "nuvraw", "asio", "libuv"};
  std::vector<int> connections = {1, 100, 1000, 10000};
  int rounds = 5;
  int warmUpMs = 300;
  int windowMs = 1000;
  int active = 100;
  int idle = 9900;
  bool perf = false;
  bool rss = true;
  std::string serverBin;
  int serverThreads = 0;  // 0: the server on its one thread
};

// ---- small helpers ---------------------------------------------------------------------

std::vector<std::string> Split(const std::string& s, char by, bool keepEmpty = false) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, by);)
    if (keepEmpty || !part.empty()) parts.push_back(part);
  return parts;
}

// "8-13" or "8,9,12" or a mix.
std::vector<int> ParseCpus(const std::string& s) {
  std::vector<int> cpus;
  for (const std::string& part : Split(s, ',')) {
    const auto dash = part.find('-');
    const int from = std::atoi(part.c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.c_str() + dash + 1);
    for (int c = from; c <= to; ++c) cpus.push_back(c);
  }
  return cpus;
}

std::vector<int> AllowedCpus() {
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  return cpus;
}

void PinThread(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string ExeDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// What /proc/<pid>/stat tells of a process: processor time in clock ticks, the number of
// threads and the resident set; and from each thread's schedstat the time it was ready to
// run while another task had its processor, summed over the threads.
struct TProcStat {
  long utime = 0;
  long stime = 0;
  long threads = 0;
  long rssBytes = 0;
  double runDelayNs = 0;
  bool ok = false;
};

TProcStat ReadProcStat(pid_t pid) {
  TProcStat s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return s;
  // The command name may hold spaces; the fields after it start with the state (field 3).
  const auto close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 22) return s;
  s.utime = std::atol(f[14 - 3].c_str());
  s.stime = std::atol(f[15 - 3].c_str());
  s.threads = std::atol(f[20 - 3].c_str());
  s.rssBytes = std::atol(f[24 - 3].c_str()) * sysconf(_SC_PAGESIZE);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream sched(tasks + "/" + e->d_name + "/schedstat");
      double runNs = 0, delayNs = 0;
      if (sched >> runNs >> delayNs) s.runDelayNs += delayNs;
    }
    closedir(dir);
  }
  s.ok = true;
  return s;
}

// ---- the server process ----------------------------------------------------------------

class TServerProcess {
 public:
  // Starts net_server (under perf stat when perfDir is not empty) pinned to cpus, serving
  // on threads threads (0: its one thread), and waits for its port.
  bool Start(const std::string& bin, const std::string& name, const std::vector<int>& cpus,
             int threads, const std::string& perfDir) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args;
    if (!perfDir.empty()) {
      perfOut_ = perfDir + "/perf.out";
      const std::string ctl = perfDir + "/ctl", ack = perfDir + "/ack";
      unlink(ctl.c_str());
      unlink(ack.c_str());
      if (mkfifo(ctl.c_str(), 0600) != 0 || mkfifo(ack.c_str(), 0600) != 0) return false;
      args = {"perf", "stat", "-x,", "-e", "task-clock,context-switches,cpu-migrations,page-faults",
              "-D", "-1", "--control", "fifo:" + ctl + "," + ack, "-o", perfOut_, "--"};
      ctlPath_ = ctl;
      ackPath_ = ack;
      errPath_ = perfDir + "/stderr";
    }
    args.push_back(bin);
    args.push_back("--server=" + name);
    if (threads > 0) args.push_back("--threads=" + std::to_string(threads));
    child_ = fork();
    if (child_ < 0) return false;
    if (child_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      // perf reports each enable and disable on its standard error: kept out of the run's.
      if (!perfDir.empty()) {
        const int log = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) dup2(log, STDERR_FILENO);
      }
      cpu_set_t set;
      CPU_ZERO(&set);
      for (const int cpu : cpus) CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    ::close(out[1]);
    if (!perfDir.empty() && !OpenControl()) {
      ::close(out[0]);
      return false;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    int pid = 0;
    if (std::sscanf(line.c_str(), "%d %d", &port_, &pid) != 2) {
      if (!errPath_.empty()) {
        std::ifstream err(errPath_);
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(err), {}).c_str());
      }
      return false;
    }
    server_ = pid;
    return true;
  }

  // perf opens its end of both FIFOs before it starts the server: the control one is
  // waited for (a write end cannot open before a reader), then the acknowledging one.
  bool OpenControl() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((ctl_ = open(ctlPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fcntl(ctl_, F_SETFL, fcntl(ctl_, F_GETFL) & ~O_NONBLOCK);
    ack_ = open(ackPath_.c_str(), O_RDONLY | O_CLOEXEC);
    return ack_ >= 0;
  }

  // Counting of perf's events on (true) or off.
  void Count(bool on) {
    if (ctl_ < 0) return;
    const char* what = on ? "enable\n" : "disable\n";
    if (::write(ctl_, what, std::strlen(what)) < 0) return;
    char ack[8];
    if (::read(ack_, ack, sizeof ack) < 0) return;
  }

  // Ends the server; with perf, returns its counts (event name -> value).
  std::map<std::string, double> Stop() {
    std::map<std::string, double> counts;
    if (server_ > 0) kill(server_, SIGTERM);
    if (child_ > 0) {
      if (server_ <= 0) kill(child_, SIGTERM);
      int status = 0;
      waitpid(child_, &status, 0);
    }
    if (ctl_ >= 0) ::close(ctl_);
    if (ack_ >= 0) ::close(ack_);
    if (!perfOut_.empty()) {
      std::ifstream in(perfOut_);
      for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = Split(line, ',', true);
        if (f.size() >= 3 && !f[0].empty() && (std::isdigit(static_cast<unsigned char>(f[0][0])) != 0))
          counts[f[2]] = std::atof(f[0].c_str());
      }
      unlink(perfOut_.c_str());
      unlink(ctlPath_.c_str());
      unlink(ackPath_.c_str());
      unlink(errPath_.c_str());
    }
    child_ = server_ = -1;
    ctl_ = ack_ = -1;
    return counts;
  }

  ~TServerProcess() { Stop(); }

  int Port() const { return port_; }
  pid_t Pid() const { return server_; }

 private:
  pid_t child_ = -1;
  pid_t server_ = -1;
  int port_ = 0;
  int ctl_ = -1;
  int ack_ = -1;
  std::string perfOut_, ctlPath_, ackPath_, errPath_;
};

// ---- connections -----------------------------------------------------------------------

// Closes with a reset: no TIME_WAIT left to hold ports between the measurements.
void CloseAll(std::vector<int>& fds) {
  const linger reset{1, 0};
  for (const int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  fds.clear();
}

// Makes n connections to the port, in batches, and has one query answered on each: once it
// returns true every connection is up and served.
bool Establish(int port, bool ipv6, int n, std::vector<int>& fds, std::string& error) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> got;
  bool ok = true;
  const auto deadline = Clock::now() + kSetupTimeout;
  for (int from = 0; from < n && ok; from += kConnectBatch) {
    const int to = std::min(n, from + kConnectBatch);
    got.assign(static_cast<std::size_t>(to - from), 0);
    for (int i = from; i < to; ++i) {
      const int fd = nuv::bench::ConnectLoopback(port, ipv6);
      if (fd < 0) {
        error = "connection " + std::to_string(i + 1) + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      fds.push_back(fd);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<std::uint64_t>(i - from);
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      if (::send(fd, kQuery, sizeof kQuery, MSG_NOSIGNAL) != sizeof kQuery) {
        error = "the first query";
        ok = false;
        break;
      }
    }
    int answered = 0;
    std::array<epoll_event, 256> events;
    char buf[256];
    while (ok && answered < to - from) {
      if (Clock::now() > deadline) {
        error = "the first replies did not all come";
        ok = false;
        break;
      }
      const int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      for (int e = 0; e < k && ok; ++e) {
        const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
        const ssize_t r = ::recv(fds[static_cast<std::size_t>(from) + i], buf, sizeof buf, 0);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          error = "a connection closed before its first reply";
          ok = false;
          break;
        }
        got[i] += static_cast<int>(r);
        if (got[i] >= kReplySize && got[i] - static_cast<int>(r) < kReplySize) ++answered;
      }
    }
    for (int i = from; i < static_cast<int>(fds.size()); ++i)
      epoll_ctl(ep, EPOLL_CTL_DEL, fds[static_cast<std::size_t>(i)], nullptr);
  }
  ::close(ep);
  return ok;
}

// ---- the load threads ------------------------------------------------------------------

enum EPhase : int { kWarmUp, kCounting, kDone };

// Drives its share of the connections, one query in flight on each, and counts the replies
// (and their latencies) that come while the phase is kCounting.
class TLoadThread {
 public:
  TLoadThread(std::vector<int> fds, int cpu, const std::atomic<int>& phase)
      : phase_(phase), cpu_(cpu) {
    conns_.resize(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) conns_[i].fd = fds[i];
    latenciesNs_.reserve(std::size_t{1} << 19);
  }

  void Start() {
    thread_ = std::thread([this] {
      PinThread(cpu_);
      Run();
    });
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  void Join() { thread_.join(); }

  clockid_t CpuClock() const { return clock_; }
  long Replies() const { return replies_; }
  const std::vector<std::uint32_t>& LatenciesNs() const { return latenciesNs_; }
  const std::string& Error() const { return error_; }

 private:
  struct TConn {
    int fd = -1;
    int got = 0;
    Clock::time_point sent;
  };

  bool SendQuery(TConn& c) {
    c.got = 0;
    c.sent = Clock::now();
    return ::send(c.fd, kQuery, sizeof kQuery, MSG_NOSIGNAL) == sizeof kQuery;
  }

  void Run() {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, conns_[i].fd, &ev);
    }
    for (TConn& c : conns_)
      if (!SendQuery(c)) error_ = "a query could not be sent";
    std::array<epoll_event, 256> events;
    char buf[256];
    while (error_.empty()) {
      const int phase = phase_.load(std::memory_order_acquire);
      if (phase == kDone) break;
      const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
      const auto now = Clock::now();
      for (int e = 0; e < n; ++e) {
        TConn& c = conns_[events[static_cast<std::size_t>(e)].data.u64];
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          error_ = r == 0 ? "the server closed a connection" : std::strerror(errno);
          break;
        }
        c.got += static_cast<int>(r);
        if (c.got < kReplySize) continue;
        if (phase == kCounting) {
          ++replies_;
          latenciesNs_.push_back(static_cast<std::uint32_t>(
              std::min<std::int64_t>(UINT32_MAX, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     now - c.sent).count())));
        }
        if (!SendQuery(c)) {
          error_ = "a query could not be sent";
          break;
        }
      }
    }
    ::close(ep);
  }

  const std::atomic<int>& phase_;
  const int cpu_;
  std::vector<TConn> conns_;
  std::thread thread_;
  clockid_t clock_{};
  long replies_ = 0;
  std::vector<std::uint32_t> latenciesNs_;
  std::string error_;
};

// ---- one measurement -------------------------------------------------------------------

struct TMeasurement {
  bool ok = false;
  std::string error;
  double repliesPerSecond = 0;
  double cpuNsPerReply = 0;   // server utime + stime
  double userNsPerReply = 0;  // server utime
  long userTicks = 0, systemTicks = 0;
  double p99Us = 0;
  double serverBusy = 0;  // server processor time / window
  double serverWait = 0;  // time the server was ready but another task ran / window
  double loadBusy = 0;    // the busiest load thread's processor time / window
  long serverThreads = 0;
  long rssBefore = 0;
  long rssAfter = 0;
  int connections = 0;
  double perfTaskNsPerReply = 0;
  double perfSwitchesPerReply = 0;
};

struct TContext {
  TOptions options;
  std::string perfDir;  // empty without --perf
  std::vector<int> serverCpus;
  std::vector<int> loadCpus;
};

// Starts the server, connects active + idle connections, drives the active ones through
// the warm-up and the window, and ends the server.
TMeasurement Measure(const TContext& ctx, const std::string& server, int active, int idle) {
  TMeasurement m;
  m.connections = active + idle;
  TServerProcess proc;
  if (!proc.Start(ctx.options.serverBin, server, ctx.serverCpus, ctx.options.serverThreads,
                  ctx.perfDir)) {
    m.error = "the server did not start";
    return m;
  }
  m.rssBefore = ReadProcStat(proc.Pid()).rssBytes;
  std::vector<int> fds;
  const bool ipv6 = server.size() > 2 && server.compare(server.size() - 2, 2, "@6") == 0;
  if (!Establish(proc.Port(), ipv6, active + idle, fds, m.error)) {
    CloseAll(fds);
    return m;
  }
  const int threads = std::max(1, std::min<int>(active, ctx.options.loadThreads));
  std::atomic<int> phase{kWarmUp};
  std::vector<std::unique_ptr<TLoadThread>> load;
  for (int t = 0; t < threads; ++t) {
    std::vector<int> share;
    for (int i = t; i < active; i += threads) share.push_back(fds[static_cast<std::size_t>(i)]);
    load.push_back(std::make_unique<TLoadThread>(std::move(share),
                                                 ctx.loadCpus[static_cast<std::size_t>(t)], phase));
  }
  for (auto& l : load) l->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(ctx.options.warmUpMs));

  std::vector<double> loadCpuFrom;
  for (auto& l : load) loadCpuFrom.push_back(ThreadCpuSeconds(l->CpuClock()));
  proc.Count(true);
  const TProcStat from = ReadProcStat(proc.Pid());
  const auto start = Clock::now();
  phase.store(kCounting, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(ctx.options.windowMs));
  const TProcStat to = ReadProcStat(proc.Pid());
  const auto end = Clock::now();
  const double window = Seconds(end - start);
  // Read while the threads still run: a thread's clock goes with it.
  for (std::size_t t = 0; t < load.size(); ++t)
    m.loadBusy = std::max(m.loadBusy, (ThreadCpuSeconds(load[t]->CpuClock()) - loadCpuFrom[t]) / window);
  phase.store(kDone, std::memory_order_release);
  proc.Count(false);
  for (auto& l : load) l->Join();
  m.rssAfter = ReadProcStat(proc.Pid()).rssBytes;
  m.serverThreads = to.threads;

  long replies = 0;
  std::vector<std::uint32_t> latencies;
  for (auto& l : load) {
    if (!l->Error().empty() && m.error.empty()) m.error = l->Error();
    replies += l->Replies();
    latencies.insert(latencies.end(), l->LatenciesNs().begin(), l->LatenciesNs().end());
  }
  CloseAll(fds);
  const std::map<std::string, double> perf = proc.Stop();
  if (!m.error.empty()) return m;
  if (replies == 0 || !from.ok || !to.ok) {
    m.error = "no reply in the window";
    return m;
  }
  m.userTicks = to.utime - from.utime;
  m.systemTicks = to.stime - from.stime;
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double user = static_cast<double>(to.utime - from.utime) * tick;
  const double system = static_cast<double>(to.stime - from.stime) * tick;
  const auto r = static_cast<double>(replies);
  m.repliesPerSecond = r / window;
  m.cpuNsPerReply = (user + system) * 1e9 / r;
  m.userNsPerReply = user * 1e9 / r;
  m.serverBusy = (user + system) / window;
  m.serverWait = (to.runDelayNs - from.runDelayNs) * 1e-9 / window;
  auto p = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 99 / 100);
  std::nth_element(latencies.begin(), p, latencies.end());
  m.p99Us = *p / 1000.0;
  if (const auto it = perf.find("task-clock"); it != perf.end())
    m.perfTaskNsPerReply = it->second * 1e6 / r;  // perf gives milliseconds
  if (const auto it = perf.find("context-switches"); it != perf.end())
    m.perfSwitchesPerReply = it->second / r;
  m.ok = true;
  return m;
}

// ---- the figures -----------------------------------------------------------------------

using nuv::bench::TSpread;

std::string Cell(const TSpread& r, const char* format) {
  char med[32], lo[32], hi[32];
  std::snprintf(med, sizeof med, format, r.median);
  std::snprintf(lo, sizeof lo, format, r.min);
  std::snprintf(hi, sizeof hi, format, r.max);
  return std::string(med) + " [" + lo + "-" + hi + "]";
}

// Rounds kept per connection count and server.
using TRounds = std::map<std::string, std::vector<TMeasurement>>;

template <class F>
TSpread Over(const std::vector<TMeasurement>& ms, F f) {
  std::vector<double> v;
  for (const TMeasurement& m : ms) v.push_back(f(m));
  return nuv::bench::Spread(v);
}

// The server's processor time per reply against the peer's of the same round ("-" without
// that peer).
std::string CpuAgainst(const TRounds& rounds, const std::string& server, const std::string& peer) {
  const auto a = rounds.find(server), b = rounds.find(peer);
  if (a == rounds.end() || b == rounds.end()) return "-";
  std::vector<double> v;
  for (std::size_t i = 0; i < a->second.size() && i < b->second.size(); ++i)
    v.push_back(a->second[i].cpuNsPerReply / b->second[i].cpuNsPerReply);
  return Cell(nuv::bench::Spread(v), "%.2f");
}

// The kernel splits a process's time into user and system by the ticks that found it in
// either: few ticks a window make a coarse split, so the share is taken over all rounds.
double PooledUserShare(const std::vector<TMeasurement>& ms) {
  long user = 0, all = 0;
  for (const TMeasurement& m : ms) {
    user += m.userTicks;
    all += m.userTicks + m.systemTicks;
  }
  return all > 0 ? static_cast<double>(user) / static_cast<double>(all) : 0;
}

void PrintTable(const TContext& ctx, const std::map<int, TRounds>& all) {
  const bool perf = !ctx.perfDir.empty();
  std::printf("\n%-6s %-7s %-24s %-21s %-18s %-5s %-20s %-4s %-5s %-5s %-17s %-17s", "conns",
              "server", "replies/s", "cpu ns/reply", "user ns/reply", "user%", "p99 us", "srv%",
              "wait%", "load%", "cpu vs asio", "cpu vs libuv");
  if (perf) std::printf(" %-11s %-6s", "perf ns/rep", "cs/rep");
  std::printf("\n");
  for (const auto& [conns, rounds] : all) {
    for (const std::string& server : ctx.options.servers) {
      const auto it = rounds.find(server);
      if (it == rounds.end() || it->second.empty()) continue;
      const auto& ms = it->second;
      std::printf(
          "%-6d %-7s %-24s %-21s %-18s %-5.0f %-20s %-4.0f %-5.1f %-5.0f %-17s %-17s", conns,
          server.c_str(), Cell(Over(ms, [](auto& m) { return m.repliesPerSecond; }), "%.0f").c_str(),
          Cell(Over(ms, [](auto& m) { return m.cpuNsPerReply; }), "%.0f").c_str(),
          Cell(Over(ms, [](auto& m) { return m.userNsPerReply; }), "%.0f").c_str(),
          100 * PooledUserShare(ms),
          Cell(Over(ms, [](auto& m) { return m.p99Us; }), "%.0f").c_str(),
          100 * Over(ms, [](auto& m) { return m.serverBusy; }).median,
          100 * Over(ms, [](auto& m) { return m.serverWait; }).median,
          100 * Over(ms, [](auto& m) { return m.loadBusy; }).max,
          CpuAgainst(rounds, server, "asio").c_str(), CpuAgainst(rounds, server, "libuv").c_str());
      if (perf)
        std::printf(" %-11.0f %-6.3f", Over(ms, [](auto& m) { return m.perfTaskNsPerReply; }).median,
                    Over(ms, [](auto& m) { return m.perfSwitchesPerReply; }).median);
      std::printf("\n");
    }
  }
  std::printf(
      "Median [min-max] over %d rounds. cpu: the server's utime+stime (/proc/<pid>/stat, %ld\n"
      "ticks/s) over the window, per reply; user: utime alone; user%%: its share over all rounds\n"
      "(the kernel splits user and system time by the ticks that find the process in either);\n"
      "p99: query sent to reply read, all replies of the window; srv%%: the server's busy share\n"
      "of its processor; wait%%: share of the window it was ready while another task had its\n"
      "processor (schedstat), a disturbed round shows here; load%%: the busiest load thread's\n"
      "highest share; cpu vs peer: the ratio within each round.\n",
      ctx.options.rounds, sysconf(_SC_CLK_TCK));
  if (ctx.options.serverThreads > 0)
    std::printf("With %d serving threads srv%% and wait%% are sums over the server's threads (srv%%\n"
                "up to %d x 100).\n",
                ctx.options.serverThreads, ctx.options.serverThreads);
  if (perf)
    std::printf(
        "perf ns/rep: perf stat's task-clock per reply; cs/rep: the server's context switches\n"
        "per reply (both over the window, medians).\n");
}

// ---- the program -----------------------------------------------------------------------

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--cpus=")) {
      o.cpus = ParseCpus(v);
    } else if (const char* v = value("--load-threads=")) {
      o.loadThreads = std::atoi(v);
    } else if (const char* v = value("--servers=")) {
      o.servers = Split(v, ',');
    } else if (const char* v = value("--connections=")) {
      o.connections.clear();
      for (const std::string& c : Split(v, ',')) o.connections.push_back(std::atoi(c.c_str()));
    } else if (const char* v = value("--rounds=")) {
      o.rounds = std::atoi(v);
    } else if (const char* v = value("--warmup-ms=")) {
      o.warmUpMs = std::atoi(v);
    } else if (const char* v = value("--window-ms=")) {
      o.windowMs = std::atoi(v);
    } else if (const char* v = value("--active=")) {
      o.active = std::atoi(v);
    } else if (const char* v = value("--idle=")) {
      o.idle = std::atoi(v);
    } else if (const char* v = value("--server-bin=")) {
      o.serverBin = v;
    } else if (const char* v = value("--threads=")) {
      o.serverThreads = std::max(0, std::atoi(v));
    } else if (a == "--perf") {
      o.perf = true;
    } else if (a == "--no-rss") {
      o.rss = false;
    } else {
      std::fprintf(stderr, "%s: unknown argument '%s' (see the top of net_load.cpp)\n", argv[0],
                   argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TContext ctx;
  TOptions& o = ctx.options;
  if (!ParseOptions(argc, argv, o)) return 2;
  if (o.cpus.empty()) o.cpus = AllowedCpus();
  const std::size_t serverCpus = static_cast<std::size_t>(std::max(1, o.serverThreads));
  if (o.cpus.size() < serverCpus + 1) {
    std::fprintf(stderr, "net_load: needs %zu processors at least (%zu server, one load)\n",
                 serverCpus + 1, serverCpus);
    return 2;
  }
  if (o.serverThreads > 0) {
    const auto uv = std::find(o.servers.begin(), o.servers.end(), "libuv");
    if (uv != o.servers.end()) {
      std::fprintf(stderr, "net_load: libuv left out: it has no --threads\n");
      o.servers.erase(uv);
    }
  }
  if (o.serverBin.empty()) o.serverBin = ExeDir() + "/net_server";
  ctx.serverCpus.assign(o.cpus.begin(), o.cpus.begin() + static_cast<std::ptrdiff_t>(serverCpus));
  ctx.loadCpus.assign(o.cpus.begin() + static_cast<std::ptrdiff_t>(serverCpus), o.cpus.end());
  if (o.loadThreads <= 0 || o.loadThreads > static_cast<int>(ctx.loadCpus.size()))
    o.loadThreads = static_cast<int>(ctx.loadCpus.size());
  PinThread(ctx.loadCpus[0]);
  signal(SIGPIPE, SIG_IGN);

  // The load holds one descriptor a connection (the server raises its own limit alike).
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  getrlimit(RLIMIT_NOFILE, &nofile);
  const int fit = static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20)) - 64;
  for (int& c : o.connections) c = std::min(c, fit);
  const int memoryIdle = std::max(0, std::min(o.idle, fit - o.active));

  // perf's files (each server process removes its own) go in a folder left on every return.
  struct TPerfDir {
    std::string path;
    ~TPerfDir() {
      if (!path.empty()) rmdir(path.c_str());
    }
  } perfDir;
  if (o.perf) {
    char dir[] = "/tmp/net_load.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    perfDir.path = ctx.perfDir = dir;
  }
  std::printf("net_load: server on cpu");
  for (const int cpu : ctx.serverCpus) std::printf(" %d", cpu);
  if (o.serverThreads > 0) std::printf(" (%d serving threads and the accepting one)", o.serverThreads);
  std::printf(", %d load thread(s) on cpus", o.loadThreads);
  for (int t = 0; t < o.loadThreads; ++t) std::printf(" %d", ctx.loadCpus[static_cast<std::size_t>(t)]);
  std::printf("; RLIMIT_NOFILE %ld (load and each server raise it to the hard limit); %d rounds, "
              "warm-up %d ms, window %d ms%s\n",
              static_cast<long>(nofile.rlim_cur), o.rounds, o.warmUpMs, o.windowMs,
              o.perf ? "; perf stat on each server" : "");
  std::fflush(stdout);

  std::map<int, TRounds> all;
  const std::size_t n = o.servers.size();
  for (const int conns : o.connections) {
    TRounds& rounds = all[conns];
    for (int r = 0; r < o.rounds; ++r) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::string& server = o.servers[(k + static_cast<std::size_t>(r)) % n];
        TMeasurement m = Measure(ctx, server, conns, 0);
        if (!m.ok) {
          std::fprintf(stderr, "net_load: %s at %d connections: %s\n", server.c_str(), conns,
                       m.error.c_str());
          return 1;
        }
        if (m.serverThreads != (o.serverThreads > 0 ? o.serverThreads + 1 : 1))
          std::fprintf(stderr, "net_load: %s ran %ld threads\n", server.c_str(), m.serverThreads);
        std::fprintf(stderr, "  %5d conns round %d %-7s %9.0f replies/s %7.0f cpu ns/reply %5.0f%% srv %5.0f%% load\n",
                     conns, r + 1, server.c_str(), m.repliesPerSecond, m.cpuNsPerReply,
                     100 * m.serverBusy, 100 * m.loadBusy);
        rounds[server].push_back(m);
      }
    }
  }
  PrintTable(ctx, all);

  if (o.rss) {
    std::printf("\n%-7s %-22s %-12s %-12s %-14s %-12s\n", "server", "connections", "rss before",
                "rss with", "bytes/conn", "replies/s");
    for (const std::string& server : o.servers) {
      const TMeasurement m = Measure(ctx, server, o.active, memoryIdle);
      if (!m.ok) {
        std::fprintf(stderr, "net_load: memory of %s: %s\n", server.c_str(), m.error.c_str());
        return 1;
      }
      const std::string conns = std::to_string(o.active) + " active + " + std::to_string(memoryIdle) + " idle";
      std::printf("%-7s %-22s %-12s %-12s %-14.0f %-12.0f\n", server.c_str(), conns.c_str(),
                  (std::to_string(m.rssBefore / 1024) + " KiB").c_str(),
                  (std::to_string(m.rssAfter / 1024) + " KiB").c_str(),
                  static_cast<double>(m.rssAfter - m.rssBefore) / m.connections, m.repliesPerSecond);
    }
    std::printf("(resident set of the server process from /proc/<pid>/stat, before the first "
                "connection and after the window; kernel socket buffers are not in it)\n");
  }
  return 0;
}
