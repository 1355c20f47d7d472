// Kelvod polling many sensors, beside a baseline poller written here on plain epoll
// without the library. For each sensor count (100, 1000 and 10000 unless --sizes says
// otherwise) the driver starts one Ombrix per 1000 sensors in console mode on loopback,
// then runs the two pollers in interleaved rounds, each as a process of its own that
// polls every sensor once a second over a connection of its own and writes one text
// line per reading to a pipe the driver reads. Measured in each run's window, from
// /proc: the poller's CPU time per poll (a poll is a reading it reported), its resident
// memory per sensor over that of the same poller idle with one sensor, and the share of
// polls answered within their interval. Prints every run, then min/median/max per
// poller and count, and Kelvod against the baseline and against itself at 100 sensors.
//
//   kelvod_bench [--sizes=100,1000,10000] [--seconds=60] [--warmup=3] [--rounds=R]
//                [--perf]
//
// --rounds: rounds per count (3 up to 1000 sensors, 2 above unless given). --perf: after
// the rounds, one more run of each poller per count under `perf record` (when perf is
// there), for the user-space share of the samples and the hottest symbols.
// The baseline is this program too: kelvod_bench --baseline-poller PORT,PORT,... COUNT.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "kelvod_bench_util.h"

namespace {

using namespace kelvodbench;

// ---- the baseline poller ---------------------------------------------------------------
// One thread, one epoll descriptor, non-blocking sockets, one connection per sensor kept
// open. Each sensor's next query is due one interval after its last one was sent (at
// once when the reply took longer), as Kelvod schedules them: a binary heap of due
// times; replies and connections time out after 5 s, in the order they began (a queue).
// A connection that fails or ends is made anew a second later. Each reading is one line
// in Kelvod's text form, written with one write() as Kelvod does, so that both do the
// same output work.
namespace baseline {

constexpr int kTimeoutMs = 5000;
constexpr int kRetryMs = 1000;
constexpr char kQuery[] = {'\xBB', '\x82'};
constexpr std::size_t kMaxReply = 32;  // up to 14 readings

struct TSensor {
  int fd = -1;
  std::uint32_t seq = 0;  // bumped at every step: a timer entry of an earlier step is void
  std::int64_t sentMs = 0;
  bool connected = false;
  bool querying = false;
  bool up = false;
  bool down = false;
  std::uint8_t got = 0;
  std::uint8_t reply[kMaxReply];
  std::uint16_t port = 0;
  char name[12];
};

struct TDue {
  std::int64_t ms;
  std::uint32_t sensor;
  std::uint32_t seq;
};
struct TLater {
  bool operator()(const TDue& a, const TDue& b) const { return a.ms > b.ms; }
};

class TPoller {
 public:
  TPoller(const std::vector<std::uint16_t>& ports, int count) : sensors_(static_cast<std::size_t>(count)) {
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
      sensors_[i].port = ports[i % ports.size()];
      std::snprintf(sensors_[i].name, sizeof sensors_[i].name, "s%zu", i);
    }
  }

  int Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return 1;
    for (std::uint32_t i = 0; i < sensors_.size(); ++i) Connect(i);
    std::array<epoll_event, 1024> events;
    for (;;) {
      const std::int64_t now = NowMs();
      while (!next_.empty() && next_.top().ms <= now) {
        const TDue d = next_.top();
        next_.pop();
        if (d.seq != sensors_[d.sensor].seq) continue;
        if (sensors_[d.sensor].connected)
          SendQuery(d.sensor);
        else
          Connect(d.sensor);
      }
      while (!deadlines_.empty() && deadlines_.front().ms <= now) {
        const TDue d = deadlines_.front();
        deadlines_.pop_front();
        TSensor& s = sensors_[d.sensor];
        if (d.seq != s.seq) continue;
        if (!s.connected)
          Down(d.sensor, "Connection timed out");
        else if (s.querying)
          Answered(d.sensor);  // no reply: the next query goes out now
      }
      std::int64_t wait = -1;
      if (!next_.empty()) wait = next_.top().ms - now;
      if (!deadlines_.empty()) wait = wait < 0 ? deadlines_.front().ms - now : std::min(wait, deadlines_.front().ms - now);
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()),
                               wait < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(wait, 0)));
      for (int k = 0; k < n; ++k) {
        const std::uint32_t i = events[static_cast<std::size_t>(k)].data.u32;
        if (sensors_[i].fd < 0) continue;
        if (sensors_[i].connected)
          Readable(i);
        else
          Connected(i, events[static_cast<std::size_t>(k)].events);
      }
    }
  }

 private:
  void Connect(std::uint32_t i) {
    TSensor& s = sensors_[i];
    ++s.seq;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return Down(i, std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      return Down(i, std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
    deadlines_.push_back({NowMs() + kTimeoutMs, i, s.seq});
  }

  void Connected(std::uint32_t i, std::uint32_t events) {
    TSensor& s = sensors_[i];
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0)
      return Down(i, err != 0 ? std::strerror(err) : "closed by the peer");
    s.connected = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
    SendQuery(i);
  }

  void SendQuery(std::uint32_t i) {
    TSensor& s = sensors_[i];
    ++s.seq;
    s.querying = true;
    s.got = 0;
    s.sentMs = NowMs();
    if (::send(s.fd, kQuery, sizeof kQuery, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kQuery))
      return Down(i, std::strerror(errno));
    deadlines_.push_back({s.sentMs + kTimeoutMs, i, s.seq});
  }

  void Readable(std::uint32_t i) {
    TSensor& s = sensors_[i];
    std::uint8_t buf[256];
    const ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
    if (r == 0) return Down(i, "closed by the peer");
    if (r < 0) {
      if (errno != EAGAIN && errno != EINTR) Down(i, std::strerror(errno));
      return;
    }
    if (!s.querying) return;  // not asked for
    const auto n = static_cast<std::size_t>(r);
    if (s.got + n > kMaxReply) return Answered(i);  // a bad reply
    std::memcpy(s.reply + s.got, buf, n);
    s.got = static_cast<std::uint8_t>(s.got + n);
    if (s.got < 3) return;
    const std::uint8_t count = s.reply[2];
    const std::size_t length = count * 2u + 4u;
    if (count == 0xFF || length > kMaxReply) return Answered(i);
    if (s.got < length) return;
    if (s.got == length && s.reply[length - 1] == 0xFF) Reading(s, count);
    Answered(i);
  }

  // The poll is over (a reading, a bad reply, or none in time): the next one is due an
  // interval after this one was sent.
  void Answered(std::uint32_t i) {
    TSensor& s = sensors_[i];
    s.querying = false;
    ++s.seq;
    next_.push({std::max(NowMs(), s.sentMs + kIntervalMs), i, s.seq});
  }

  void Reading(TSensor& s, std::uint8_t count) {
    if (!s.up) Line(s, "up");
    s.up = true;
    s.down = false;
    char text[kMaxReply * 12];
    std::size_t n = 0;
    for (std::size_t r = 0; r < count; ++r) {
      const auto d = static_cast<std::int16_t>(s.reply[3 + 2 * r] << 8 | s.reply[4 + 2 * r]);
      const std::int32_t m = d < 0 ? -static_cast<std::int32_t>(d) : d;
      const std::int32_t c = m / 4 + 6 * m;  // hundredths of a degree
      n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, "%s%zu=%s%d.%02d\xC2\xB0" "C",
                                                  r ? " " : "", r + 1, d < 0 ? "-" : "", c / 100, c % 100));
    }
    Line(s, text);
  }

  void Down(std::uint32_t i, const char* reason) {
    TSensor& s = sensors_[i];
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.connected = s.querying = s.up = false;
    if (!s.down) {
      const std::string text = std::string("down: ") + reason;
      Line(s, text.c_str());
    }
    s.down = true;
    ++s.seq;
    next_.push({NowMs() + kRetryMs, i, s.seq});
  }

  // "<local time with milliseconds> <sensor> <text>", one write.
  static void Line(const TSensor& s, const char* text) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03d %s %s\n",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), s.name, text);
    const std::size_t len = std::min(static_cast<std::size_t>(n), sizeof line - 1);
    if (::write(1, line, len) < 0 && errno == EPIPE) std::_Exit(0);  // nobody reads any more
  }

  std::vector<TSensor> sensors_;
  std::priority_queue<TDue, std::vector<TDue>, TLater> next_;  // queries and reconnections
  std::deque<TDue> deadlines_;                                  // replies and connections
  int ep_ = -1;
};

int Main(const std::string& portList, int count) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::uint16_t> ports;
  std::stringstream in(portList);
  for (std::string p; std::getline(in, p, ',');) ports.push_back(static_cast<std::uint16_t>(std::stoi(p)));
  if (ports.empty() || count <= 0) return 2;
  return TPoller(ports, count).Run();
}

}  // namespace baseline

// ---- one run of a poller --------------------------------------------------------------------

enum TKind { kKelvod, kBaseline };
const char* KindName(TKind k) { return k == kKelvod ? "kelvod" : "baseline"; }

struct TRunResult {
  bool ok = false;
  std::string error;
  long polls = 0;
  double cpuUsPerPoll = 0;
  double userShare = 0;  // of the utime+stime ticks
  TMemory memory;
  double onTime = 0;
  double periodMs = 0;
  long late = 0, maxGapMs = 0, stale = 0, down = 0;
};

// perf record around a run: started with its events off, switched on and off through
// its control fifos exactly for the window.
struct TPerf {
  std::string exe;
  std::string data;
  std::string ctlPath, ackPath;
  int ctl = -1;  // ours: commands to perf, and its answers
  int ack = -1;
  void Command(const char* what) const {
    const std::string line = std::string(what) + "\n";
    if (::write(ctl, line.data(), line.size()) < 0) return;
    pollfd p{ack, POLLIN, 0};
    char buf[16];
    if (::poll(&p, 1, 2000) > 0 && ::read(ack, buf, sizeof buf) < 0) return;
  }
};

struct TRunPlan {
  TKind kind = kKelvod;
  int sensors = 0;
  std::vector<int> ports;
  std::string dir;
  int warmupS = 3;
  int seconds = 60;
  TPerf* perf = nullptr;
};

std::string SelfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Kelvod's configuration for the sensors s0, s1, ... spread over the simulators' ports.
std::string KelvodIni(const TRunPlan& p) {
  const std::string file = p.dir + "/kelvod" + std::to_string(p.sensors) + ".ini";
  std::ofstream ini(file, std::ios::trunc);
  ini << "[Kelvod]\nHistory=\nListen=\n";
  for (int i = 0; i < p.sensors; ++i)
    ini << "[s" << i << "]\nServer=127.0.0.1\nPort=" << p.ports[static_cast<std::size_t>(i) % p.ports.size()]
        << "\nInterval=" << kIntervalMs / 1000 << "\n";
  return file;
}

std::vector<std::string> PollerCommand(const TRunPlan& p) {
  if (p.kind == kKelvod) return {KELVOD_EXE, "--config", KelvodIni(p)};
  std::string ports;
  for (const int port : p.ports) ports += (ports.empty() ? "" : ",") + std::to_string(port);
  return {SelfExe(), "--baseline-poller", ports, std::to_string(p.sensors)};
}

// Starts the poller, waits until every sensor has reported once and the warm-up has
// passed, then measures for the window, and stops it.
TRunResult RunPoller(const TRunPlan& p) {
  TRunResult r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r.error = "pipe", r;
  std::vector<std::string> argv;
  if (p.perf != nullptr)
    argv = {p.perf->exe, "record", "-q", "-e", "cpu-clock", "-F", "999", "-D", "-1", "--control",
            "fifo:" + p.perf->ctlPath + "," + p.perf->ackPath, "-o", p.perf->data, "--"};
  const std::vector<std::string> command = PollerCommand(p);
  argv.insert(argv.end(), command.begin(), command.end());
  const std::string errFile = p.dir + "/" + KindName(p.kind) + ".err";
  TChild child;
  const bool started = child.Start(argv, out[1], errFile);
  ::close(out[1]);
  const int fd = out[0];
  if (!started) {
    ::close(fd);
    return r.error = "fork", r;
  }
  pid_t pid = child.Pid();
  if (p.perf != nullptr) {
    pid = 0;
    for (const std::int64_t until = NowMs() + 5000; pid == 0 && NowMs() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pid = ChildOf(child.Pid());
    }
  }
  TLineCounter lines(p.sensors);
  static char buf[1 << 16];
  bool ended = false;
  // Takes what the poller wrote within waitMs.
  auto read = [&](std::int64_t waitMs) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(std::max<std::int64_t>(waitMs, 0))) <= 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) ended = true;
    else lines.Feed(std::string_view(buf, static_cast<std::size_t>(n)), NowMs());
  };
  const std::int64_t startLimit = NowMs() + 30000 + p.sensors * 2;
  while (!ended && pid != 0 && lines.Reporting() < p.sensors && NowMs() < startLimit) read(100);
  if (lines.Reporting() < p.sensors) {
    r.error = std::to_string(lines.Reporting()) + " of " + std::to_string(p.sensors) +
              " sensors reported (see " + errFile + ")";
  } else {
    for (const std::int64_t until = NowMs() + p.warmupS * 1000; !ended && NowMs() < until;) read(until - NowMs());
    const std::int64_t from = NowMs();
    const TCpu before = ProcessCpu(pid);
    lines.Open(from);
    if (p.perf != nullptr) p.perf->Command("enable");
    const std::int64_t until = from + p.seconds * 1000;
    while (!ended && NowMs() < until) read(until - NowMs());
    if (p.perf != nullptr) p.perf->Command("disable");
    const TCpu after = ProcessCpu(pid);
    r.memory = ProcessMemory(pid);
    lines.Close(NowMs());
    if (ended) r.error = "the poller ended early (see " + errFile + ")";
    r.ok = !ended;
    r.polls = lines.Readings();
    const long ticks = (after.userTicks - before.userTicks) + (after.sysTicks - before.sysTicks);
    r.cpuUsPerPoll = r.polls > 0 ? (after.ns - before.ns) / 1000.0 / static_cast<double>(r.polls) : 0;
    r.userShare = ticks > 0 ? static_cast<double>(after.userTicks - before.userTicks) / static_cast<double>(ticks) : 0;
    r.onTime = lines.OnTimeShare();
    r.periodMs = lines.MeanPeriodMs();
    if (lines.Unknown() > 0) r.error = std::to_string(lines.Unknown()) + " lines not understood";
    r.late = lines.LateGaps();
    r.maxGapMs = lines.MaxGapMs();
    r.stale = lines.Stale();
    r.down = lines.Down();
  }
  // The pipe first: a poller blocked writing to it ends on the broken pipe, as both do.
  ::close(fd);
  child.Stop(p.perf != nullptr ? 60000 : 15000, pid);
  return r;
}

// ---- figures -----------------------------------------------------------------------------

using nuv::bench::Spread;
using nuv::bench::TSpread;

std::string Text(const TSpread& s, const char* format) {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.min);
  std::snprintf(b, sizeof b, format, s.median);
  std::snprintf(c, sizeof c, format, s.max);
  return std::string(a) + " / " + b + " / " + c;
}

struct TCountResults {
  std::array<std::vector<TRunResult>, 2> runs;  // by TKind
  std::array<long, 2> idleKb{};
  std::vector<double> ratios;  // kelvod / baseline CPU per poll, round by round
};

double PerSensorBytes(long kb, long idleKb, int sensors) {
  return static_cast<double>(kb - idleKb) * 1024.0 / sensors;
}

template <class F>
TSpread SpreadOf(const std::vector<TRunResult>& runs, F f) {
  std::vector<double> v;
  for (const TRunResult& r : runs)
    if (r.ok) v.push_back(f(r));
  return Spread(v);
}

void PrintRun(int sensors, int round, TKind kind, const TRunResult& r, long idleKb) {
  if (!r.ok) {
    std::printf("%6d sensors, round %d, %-8s: failed: %s\n", sensors, round, KindName(kind), r.error.c_str());
  } else {
    std::printf(
        "%6d sensors, round %d, %-8s: %7.2f us/poll (user %2.0f%%), %ld polls, rss %ld kB (%+.0f B/sensor), "
        "hwm %ld kB, %d threads, on time %.4f%%, late %ld, period %.1f ms, max gap %ld ms, stale %ld, down %ld%s%s\n",
        sensors, round, KindName(kind), r.cpuUsPerPoll, r.userShare * 100, r.polls, r.memory.rssKb,
        PerSensorBytes(r.memory.rssKb, idleKb, sensors),
        r.memory.hwmKb, r.memory.threads, r.onTime * 100, r.late, r.periodMs, r.maxGapMs, r.stale, r.down,
        r.error.empty() ? "" : "; ", r.error.c_str());
  }
  std::fflush(stdout);
}

void PrintSummary(const std::map<int, TCountResults>& all) {
  std::printf("\nmin / median / max over the rounds\n");
  std::printf("%7s %-8s %-26s %-5s %-24s %-24s %-28s %-9s %5s %5s %5s\n", "sensors", "poller", "cpu us/poll",
              "user", "rss B/sensor", "hwm B/sensor", "on time %", "period ms", "late", "stale", "down");
  for (const auto& [sensors, c] : all) {
    for (const TKind k : {kKelvod, kBaseline}) {
      const auto& runs = c.runs[k];
      const long idle = c.idleKb[k];
      const int n = sensors;
      long late = 0, stale = 0, down = 0;
      for (const TRunResult& r : runs) late += r.late, stale += r.stale, down += r.down;
      std::printf("%7d %-8s %-26s %3.0f%% %-24s %-24s %-28s %-9.1f %5ld %5ld %5ld\n", sensors, KindName(k),
                  Text(SpreadOf(runs, [](const TRunResult& r) { return r.cpuUsPerPoll; }), "%.2f").c_str(),
                  SpreadOf(runs, [](const TRunResult& r) { return r.userShare; }).median * 100,
                  Text(SpreadOf(runs, [&](const TRunResult& r) { return PerSensorBytes(r.memory.rssKb, idle, n); }),
                       "%.0f")
                      .c_str(),
                  Text(SpreadOf(runs, [&](const TRunResult& r) { return PerSensorBytes(r.memory.hwmKb, idle, n); }),
                       "%.0f")
                      .c_str(),
                  Text(SpreadOf(runs, [](const TRunResult& r) { return r.onTime * 100; }), "%.3f").c_str(),
                  SpreadOf(runs, [](const TRunResult& r) { return r.periodMs; }).median, late, stale, down);
    }
  }
  std::printf("(idle with one sensor: ");
  for (const auto& [sensors, c] : all)
    std::printf("at %d kelvod %ld kB, baseline %ld kB; ", sensors, c.idleKb[kKelvod], c.idleKb[kBaseline]);
  std::printf("late: gaps over %d ms between a sensor's readings)\n\n", kLateGapMs);

  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  for (const auto& [sensors, c] : all) {
    const TSpread ratio = Spread(c.ratios);
    if (c.ratios.empty()) continue;
    std::printf("CPU per poll kelvod/baseline at %d sensors, round by round: %s (goal at most 1.5: %s)\n", sensors,
                Text(ratio, "%.2f").c_str(), verdict(ratio.median <= 1.5));
  }
  if (all.size() >= 2) {
    const auto& [lo, first] = *all.begin();
    const auto& [hi, last] = *all.rbegin();
    auto median = [](const TCountResults& c, TKind k) {
      return SpreadOf(c.runs[k], [](const TRunResult& r) { return r.cpuUsPerPoll; }).median;
    };
    if (median(first, kKelvod) > 0 && median(first, kBaseline) > 0) {
      const double k = median(last, kKelvod) / median(first, kKelvod);
      std::printf("CPU per poll at %d over at %d sensors (medians): kelvod %.2f (goal at most 1.3: %s), baseline %.2f\n",
                  hi, lo, k, verdict(k <= 1.3), median(last, kBaseline) / median(first, kBaseline));
    }
  }
  for (const auto& [sensors, c] : all) {
    const TSpread rss = SpreadOf(c.runs[kKelvod], [&, n = sensors](const TRunResult& r) {
      return PerSensorBytes(r.memory.rssKb, c.idleKb[kKelvod], n);
    });
    const TSpread onTime = SpreadOf(c.runs[kKelvod], [](const TRunResult& r) { return r.onTime; });
    long late = 0;
    for (const TRunResult& r : c.runs[kKelvod]) late += r.late;
    std::printf("kelvod at %d sensors: rss %.1f KB/sensor (median; goal under 16 KB: %s); on time %.4f%% at worst, "
                "%ld late gaps (goal every poll: %s)\n",
                sensors, rss.median / 1024, verdict(rss.median < 16 * 1024), onTime.min * 100, late,
                verdict(onTime.min >= 1.0 && late == 0));
  }
  std::fflush(stdout);
}

// ---- perf --------------------------------------------------------------------------------

bool PerfWorks(const std::string& perf, const std::string& dir) {
  if (perf.empty()) return false;
  TChild probe;
  if (!probe.Start({perf, "record", "-q", "-e", "cpu-clock", "-o", dir + "/probe.data", "--", "/bin/true"}, -1,
                   dir + "/probe.err"))
    return false;
  return probe.Stop(20000, 0, 0) == 0;
}

void ProfileRun(const std::string& perfExe, TRunPlan plan) {
  const std::string base = plan.dir + "/perf-" + KindName(plan.kind) + std::to_string(plan.sensors);
  TPerf perf{perfExe, base + ".data", base + ".ctl", base + ".ack"};
  // Opened for reading and writing, so that neither open waits for perf's.
  if (mkfifo(perf.ctlPath.c_str(), 0600) != 0 || mkfifo(perf.ackPath.c_str(), 0600) != 0) return;
  perf.ctl = ::open(perf.ctlPath.c_str(), O_RDWR | O_CLOEXEC);
  perf.ack = ::open(perf.ackPath.c_str(), O_RDWR | O_CLOEXEC);
  plan.perf = &perf;
  const TRunResult r = RunPoller(plan);
  ::close(perf.ctl);
  ::close(perf.ack);
  std::printf("\nunder perf, %d sensors, %s: %.2f us/poll, on time %.4f%%\n", plan.sensors, KindName(plan.kind),
              r.cpuUsPerPoll, r.onTime * 100);
  const std::string dsos = Capture({perfExe, "report", "-i", perf.data, "--stdio", "--sort", "dso"}, base + ".err");
  double kernel = 0;
  std::istringstream in(dsos);
  for (std::string line; std::getline(in, line);)
    if (line.find("[kernel") != std::string::npos) kernel += std::atof(line.c_str());
  std::printf("user-space share of the samples: %.1f%%\n", 100 - kernel);
  const std::string syms = Capture({perfExe, "report", "-i", perf.data, "--stdio", "--no-children", "--sort",
                                    "dso,sym", "--percent-limit", "1"},
                                   base + ".err");
  std::istringstream top(syms);
  int shown = 0;
  for (std::string line; std::getline(top, line) && shown < 30;)
    if (!line.empty() && line[0] != '#') std::printf("%s\n", line.c_str()), ++shown;
  std::fflush(stdout);
}

// ---- the driver --------------------------------------------------------------------------

struct TSettings {
  std::vector<int> sizes{100, 1000, 10000};
  int seconds = 60;
  int warmupS = 3;
  int rounds = 0;  // 0: by count
  bool perf = false;
};

bool ParseSettings(int argc, char** argv, TSettings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--sizes=")) {
      s.sizes.clear();
      std::stringstream in(v);
      for (std::string n; std::getline(in, n, ',');) s.sizes.push_back(std::atoi(n.c_str()));
    } else if (const char* v = value("--seconds=")) {
      s.seconds = std::atoi(v);
    } else if (const char* v = value("--warmup=")) {
      s.warmupS = std::atoi(v);
    } else if (const char* v = value("--rounds=")) {
      s.rounds = std::atoi(v);
    } else if (a == "--perf") {
      s.perf = true;
    } else {
      return false;
    }
  }
  std::sort(s.sizes.begin(), s.sizes.end());
  for (const int n : s.sizes)
    if (n <= 0) return false;
  return s.seconds > 0 && s.warmupS >= 0 && s.rounds >= 0 && !s.sizes.empty();
}

// Each sensor is a descriptor in the poller and in a simulator: the children inherit the
// raised limit.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::string LoadAverage() {
  std::string s = ReadText("/proc/loadavg");
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

int Drive(const TSettings& s) {
  RaiseDescriptorLimit();
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  char tmpl[] = "/tmp/kelvod_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  setenv("TZ", "UTC", 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  std::printf("kelvod_bench: %d s windows after %d s of warm-up, %u processors, descriptor limit %llu, scratch %s\n",
              s.seconds, s.warmupS, std::thread::hardware_concurrency(), static_cast<unsigned long long>(r.rlim_cur),
              dir.c_str());
  std::map<int, TCountResults> all;
  for (const int sensors : s.sizes) {
    if (static_cast<rlim_t>(sensors) + 64 > r.rlim_cur) {
      std::printf("%d sensors: more than the descriptor limit allows, skipped\n", sensors);
      continue;
    }
    TSimulators sims;
    std::string error;
    const int count = (sensors + kSensorsPerSimulator - 1) / kSensorsPerSimulator;
    if (!sims.Start(count, dir, error)) {
      std::printf("%d sensors: %s\n", sensors, error.c_str());
      continue;
    }
    std::printf("%d sensors on %d Ombrix, load average %s\n", sensors, count, LoadAverage().c_str());
    TCountResults& c = all[sensors];
    TRunPlan plan;
    plan.ports = sims.Ports();
    plan.dir = dir;
    plan.warmupS = s.warmupS;
    // The idle reference: the same poller with one sensor.
    for (const TKind k : {kKelvod, kBaseline}) {
      plan.kind = k;
      plan.sensors = 1;
      plan.seconds = 1;
      const TRunResult idle = RunPoller(plan);
      c.idleKb[k] = idle.memory.rssKb;
      if (!idle.ok) std::printf("idle %s: %s\n", KindName(k), idle.error.c_str());
    }
    plan.sensors = sensors;
    plan.seconds = s.seconds;
    const int rounds = s.rounds > 0 ? s.rounds : sensors <= 1000 ? 3 : 2;
    for (int round = 1; round <= rounds; ++round) {
      // The order turns each round, so that a drift of the machine's load falls on both.
      std::array<TRunResult, 2> got;
      for (const TKind k : round % 2 ? std::array{kKelvod, kBaseline} : std::array{kBaseline, kKelvod}) {
        plan.kind = k;
        got[k] = RunPoller(plan);
        PrintRun(sensors, round, k, got[k], c.idleKb[k]);
        c.runs[k].push_back(got[k]);
      }
      if (got[kKelvod].ok && got[kBaseline].ok && got[kBaseline].cpuUsPerPoll > 0)
        c.ratios.push_back(got[kKelvod].cpuUsPerPoll / got[kBaseline].cpuUsPerPoll);
    }
    if (s.perf) {
      const std::string perf = FindInPath("perf");
      if (!PerfWorks(perf, dir)) {
        std::printf("perf is not available here: no profile\n");
      } else {
        for (const TKind k : {kKelvod, kBaseline}) {
          plan.kind = k;
          ProfileRun(perf, plan);
        }
      }
    }
    sims.Stop();
  }
  PrintSummary(all);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--baseline-poller") == 0) return baseline::Main(argv[2], std::atoi(argv[3]));
  TSettings s;
  if (!ParseSettings(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s [--sizes=100,1000,10000] [--seconds=60] [--warmup=3] [--rounds=R] [--perf]\n",
                 argv[0]);
    return 2;
  }
  return Drive(s);
}
