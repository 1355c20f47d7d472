// Kelvod's /metrics scraped in a loop while it polls its sensors, beside a baseline
// server written here on plain epoll without the library that serves the same
// exposition. The driver starts one Ombrix per 1000 sensors, Kelvod polling every sensor
// once a second with its HTTP endpoint on loopback, takes one scrape of Kelvod as the
// exposition the baseline renders (the same lines; each sample's value formatted anew
// for every request, as a server holding its metrics in memory does), and then runs
// both in interleaved rounds: load threads in this process, each on a keep-alive
// connection of its own, scrape without pause for the window. Measured from /proc: the
// server's requests per second and CPU time per scrape (for Kelvod less the CPU its
// polling takes, measured in a window without scrapes just before), and Kelvod's polls
// on time all along (the gaps between each sensor's readings, as kelvod_bench judges).
//
//   kelvod_metrics_bench [--sensors=1000] [--seconds=20] [--rounds=3] [--connections=4]
//                        [--warmup=3]
//
// The baseline is this program too: kelvod_metrics_bench --baseline-server PORT FILE.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kelvod_bench_util.h"

namespace {

using namespace kelvodbench;

// ---- the baseline server ----------------------------------------------------------------
// One thread, one epoll descriptor, non-blocking sockets, HTTP/1.1 keep-alive: a request
// head ends at the first empty line; GET /metrics answers the exposition, anything else
// 404. The exposition is the captured one split into its lines: comments kept as they
// are, each sample as its name with labels and a value rendered per request.
namespace baseline {

// One sample line cut in two: the fixed part as text, and the number, which Render formats again
// for each request.
struct TSample {
  std::string key;  // name{labels} and the space
  double value = 0;
};

// The captured text in a form that can be written out again in the same line order. Load pushes to
// comments and samples together, so the two vectors have equal length and Render can use one index
// for both.
struct TExposition {
  std::vector<std::string> comments;           // before sample i: comments[i]
  std::vector<TSample> samples;
  std::string tail;

  // Splits the text line by line. Comment and blank lines gather in pending until a sample arrives
  // and takes them as its prefix: "# TYPE x gauge", then "x 1.5", gives comments[0] = the TYPE
  // line with its newline, key "x " and value 1.5. False when a sample line has no space or the
  // text has no sample.
  bool Load(const std::string& text) {
    std::string pending;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') {
        pending += line + "\n";
        continue;
      }
      // The last space is the separator, since label values may contain spaces: m{n="a b"} 3 must
      // split before the 3, not inside the quotes.
      const std::size_t sp = line.rfind(' ');
      if (sp == std::string::npos) return false;
      TSample s;
      s.key = line.substr(0, sp + 1);
      const std::string v = line.substr(sp + 1);
      // The infinities are stored as HUGE_VAL with its sign, which Render turns back into the same
      // two spellings; to_chars would write "inf".
      s.value = v == "+Inf" ? HUGE_VAL : v == "-Inf" ? -HUGE_VAL : std::strtod(v.c_str(), nullptr);
      comments.push_back(std::move(pending));
      // A moved-from string has an unspecified value, so it is emptied before it collects the next
      // sample's comments.
      pending.clear();
      samples.push_back(std::move(s));
    }
    tail = pending;
    return !samples.empty();
  }

  // Appends to out without clearing it; the caller does that, so the buffer's capacity is reused
  // from one request to the next.
  void Render(std::string& out) const {
    char num[64];
    for (std::size_t i = 0; i < samples.size(); ++i) {
      out += comments[i];
      out += samples[i].key;
      const double v = samples[i].value;
      if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
      } else {
        // Shortest digits that read back as the same double, so a captured 1.50 goes out as 1.5.
        // The body's length can therefore differ from the captured file's, and Content-Length has
        // to come from the rendered body.
        const auto r = std::to_chars(num, num + sizeof num, v);
        out.append(num, static_cast<std::size_t>(r.ptr - num));
      }
      out += '\n';
    }
    out += tail;
  }
};

// State of one client between events: in holds bytes not yet forming a complete request head, out
// the responses not fully sent, and sent how much of out the socket has already taken.
struct TConn {
  std::string in;
  std::string out;
  std::size_t sent = 0;
};

// Returns only when startup fails; after that it serves until a signal ends the process, which the
// driver sends through TChild::Stop.
int Main(int port, const std::string& file) {
  TExposition x;
  if (!x.Load(ReadText(file))) return std::fprintf(stderr, "no exposition in %s\n", file.c_str()), 1;
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, SOMAXCONN) != 0)
    return std::perror("listen"), 1;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  // Indexed by descriptor. A slot is null while no connection is open on that number; the kernel
  // hands out the lowest free descriptor, so the vector stays about as long as the peak number of
  // open ones.
  std::vector<std::unique_ptr<TConn>> conns;
  std::string body;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                           "Content-Length: ";
  // Closing the descriptor also takes it out of the epoll set, as no duplicate of it exists. The
  // slot's TConn is destroyed here, so no reference to it may be used afterwards.
  auto close = [&](int fd) {
    ::close(fd);
    conns[static_cast<std::size_t>(fd)].reset();
  };
  // Sends what is pending until it is all gone or the socket is full. False means the connection
  // was closed and c no longer exists, so a caller must not touch c after that.
  auto flush = [&](int fd, TConn& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) break;
        return close(fd), false;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    // After a partial send, out stays as it is and only sent moves on, which saves shifting the
    // unsent bytes to the front.
    if (c.sent == c.out.size()) c.out.clear(), c.sent = 0;
    epoll_event e{};
    // EPOLLOUT is asked for only while bytes are left over. Epoll is level-triggered here, so
    // asking for it on an idle writable socket would wake the loop without end.
    e.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
    return true;
  };
  epoll_event events[64];
  char buf[16384];
  for (;;) {
    // A failed wait returns -1; the loop below then runs zero times and the wait is repeated. With
    // more than 64 descriptors ready, the rest are reported by the next call.
    const int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        // Takes every waiting connection; the listening socket is non-blocking, so accept4 fails
        // instead of blocking once the queue is empty.
        for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (conns.size() <= static_cast<std::size_t>(c)) conns.resize(static_cast<std::size_t>(c) + 1);
          conns[static_cast<std::size_t>(c)] = std::make_unique<TConn>();
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      TConn* c = conns[static_cast<std::size_t>(fd)].get();
      if (c == nullptr) continue;
      // Pending output goes first. If that flush closed the connection, c is dangling and the rest
      // of this event has to be skipped.
      if ((events[i].events & EPOLLOUT) != 0 && !flush(fd, *c)) continue;
      // Hang-ups and errors are passed on to recv, which reports them as 0 or -1 and so leads to
      // the close below.
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        close(fd);
        continue;
      }
      c->in.append(buf, static_cast<std::size_t>(got));
      // One read may bring several heads or only part of one. Each complete head is answered in
      // order and erased, and a partial one waits in c->in for more bytes. Request bodies are not
      // handled: whatever follows the empty line is taken as the next request.
      for (std::size_t end; (end = c->in.find("\r\n\r\n")) != std::string::npos;) {
        // Tests for a prefix. The space after the path is part of it, so "/metrics?x=1" or
        // "/metrics2" gets the 404.
        if (c->in.rfind("GET /metrics ", 0) == 0) {
          body.clear();
          x.Render(body);
          c->out += head + std::to_string(body.size()) + "\r\n\r\n";
          c->out += body;
        } else {
          c->out += "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        c->in.erase(0, end + 4);
      }
      // Sends all the answers gathered above together. The result can be ignored because c is not
      // used again.
      flush(fd, *c);
    }
  }
}

}  // namespace baseline

// ---- the load -------------------------------------------------------------------------

// One blocking keep-alive connection: GET /metrics, the head, the body by its
// Content-Length; false when the server did not answer 200 in full.
class TScraper {
 public:
  // A failed connect leaves ok_ false, so the first Scrape reports it. The 5 s receive timeout
  // turns a silent server into a failed recv rather than a thread that never ends.
  explicit TScraper(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TScraper() { ::close(fd_); }
  TScraper(const TScraper&) = delete;
  TScraper& operator=(const TScraper&) = delete;

  // Sends one request and consumes exactly one response. Any failure also clears ok_, and every
  // later call then fails at once, because the position in the byte stream is no longer known.
  bool Scrape(std::string* body = nullptr) {
    static const char request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The array's size includes the terminating zero, which is not sent. A short send counts as a
    // failure.
    if (!ok_ || ::send(fd_, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1))
      return ok_ = false;
    std::size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    const std::string head = in_.substr(0, headEnd);
    // Header names are case-insensitive, so the search runs on a lowered copy; lowering keeps the
    // length, so the offset is valid in head too. The 17 added below is the length of the pattern:
    // 2 for the line break and 15 for "content-length:".
    const std::size_t cl = Lower(head).find("\r\ncontent-length:");
    if (head.rfind("HTTP/1.1 200", 0) != 0 || cl == std::string::npos) return ok_ = false;
    const std::size_t length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    while (in_.size() < headEnd + 4 + length)
      if (!Fill()) return false;
    if (body != nullptr) *body = in_.substr(headEnd + 4, length);
    // Removes only this response; bytes read beyond it stay for the next call.
    in_.erase(0, headEnd + 4 + length);
    return true;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  // Appends one recv to in_. Both a connection closed by the server (0) and a timeout or error
  // (-1) end the scraper's use.
  bool Fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return ok_ = false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// A thread stops at its first failed scrape, so failures is at most the number of connections, not
// a count of requests that could have failed.
struct TLoadResult {
  long scrapes = 0;
  long failures = 0;
};

// connections threads scraping port for ms milliseconds.
TLoadResult Load(int port, int connections, std::int64_t ms) {
  std::atomic<long> scrapes{0}, failures{0};
  const std::int64_t until = NowMs() + ms;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      TScraper s(port);
      long n = 0;
      // The time is checked only between scrapes, so the one under way at the deadline is
      // completed and counted. Load can thus run past ms, which is why Measure divides by the time
      // that really passed.
      while (NowMs() < until) {
        if (!s.Scrape()) {
          ++failures;
          break;
        }
        ++n;
      }
      // Added once per thread, so that the threads do not contend for the shared counter on every
      // scrape.
      scrapes += n;
    });
  for (std::thread& t : threads) t.join();
  return {scrapes.load(), failures.load()};
}

// ---- Kelvod's lines, read beside the load -------------------------------------------------

// Reads a poller's output on a thread of its own and judges it; Open and Close mark the
// span the polls are judged over.
class TLineReader {
 public:
  // The thread starts inside the constructor and uses the other members at once. It is declared
  // last, and members are initialized in order of declaration, so they are all ready by then.
  TLineReader(int fd, int sensors) : fd_(fd), lines_(sensors), thread_([this] { Run(); }) {}
  // Run looks at stop_ at least after each 100 ms poll, so the join is short. The descriptor is
  // not closed here; it must stay open until this returns.
  ~TLineReader() {
    stop_ = true;
    thread_.join();
  }
  int Reporting() {
    std::lock_guard<std::mutex> l(m_);
    return lines_.Reporting();
  }
  bool Ended() const { return ended_; }
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    lines_.Open(NowMs());
  }
  void Close() {
    std::lock_guard<std::mutex> l(m_);
    lines_.Close(NowMs());
  }
  // Runs f on the counter under the lock. f must not call the reader's other locking methods, as
  // the mutex is not recursive.
  template <class F>
  void With(F f) {
    std::lock_guard<std::mutex> l(m_);
    f(lines_);
  }

 private:
  void Run() {
    // Static keeps 64 KiB off the thread's stack, but all readers share it, so only one
    // TLineReader may run at a time.
    static char buf[1 << 16];
    while (!stop_ && !ended_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // 0 means the last write end of the pipe was closed, as when the poller exits. An error ends
      // the reading too.
      if (n <= 0) {
        ended_ = true;
        break;
      }
      // Taken only after the read, so Reporting and With never wait for the poller's output. Feed
      // keeps a line cut off at the buffer's end until its rest arrives.
      std::lock_guard<std::mutex> l(m_);
      lines_.Feed(std::string_view(buf, static_cast<std::size_t>(n)), NowMs());
    }
  }
  int fd_;
  std::mutex m_;
  TLineCounter lines_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// ---- the driver ----------------------------------------------------------------------------

struct TOptions {
  int sensors = 1000;
  int seconds = 20;
  int rounds = 3;
  int connections = 4;
  // Seconds between the first reading of the last sensor and the capture of the exposition. Unlike
  // the other options it may be 0.
  int warmupS = 3;
};

// False means only that arg is a different option. Text that is no number becomes 0 through atoi,
// so "--seconds=abc" is turned down by main's range check.
bool TakeInt(const std::string& arg, const char* name, int& v) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  v = std::atoi(arg.c_str() + prefix.size());
  return true;
}

// The path of the running binary, independent of argv[0] and the working directory. readlink does
// not terminate its result, hence the explicit length.
std::string SelfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

struct TRound {
  double scrapesPerS = 0;
  double cpuUsPerScrape = 0;
  long failures = 0;
};

// Scrapes port for the window and returns the figures; pid's CPU less baseNsPerMs of it
// per millisecond (the work it does without scrapes).
TRound Measure(pid_t pid, int port, const TOptions& o, double baseNsPerMs) {
  // The CPU figure is the sum over the live threads, so the difference is exact only if no thread
  // of pid ends during the window.
  const TCpu before = ProcessCpu(pid);
  const std::int64_t from = NowMs();
  const TLoadResult load = Load(port, o.connections, o.seconds * 1000LL);
  const std::int64_t ms = NowMs() - from;
  const TCpu after = ProcessCpu(pid);
  TRound r;
  r.failures = load.failures;
  r.scrapesPerS = static_cast<double>(load.scrapes) * 1000.0 / static_cast<double>(ms);
  // For example, 9e9 ns used in 20000 ms with a base of 50000 ns per ms leaves 8e9 ns; over 40000
  // scrapes that is 200 us each.
  const double ns = after.ns - before.ns - baseNsPerMs * static_cast<double>(ms);
  r.cpuUsPerScrape = load.scrapes > 0 ? ns / 1000.0 / static_cast<double>(load.scrapes) : 0;
  return r;
}

// pid's CPU per millisecond over ms.
double CpuRate(pid_t pid, std::int64_t ms) {
  const TCpu before = ProcessCpu(pid);
  const std::int64_t from = NowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return (ProcessCpu(pid).ns - before.ns) / static_cast<double>(NowMs() - from);
}

// format must take exactly three doubles: least, middle, greatest. v must not be empty. With an
// even count the middle is the upper one of the two, the third of four.
std::string Spread(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char buf[128];
  std::snprintf(buf, sizeof buf, format, v.front(), v[v.size() / 2], v.back());
  return buf;
}

// Picks the same element as Spread does, so the verdict on the goal agrees with the median printed
// beside it.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Early returns leave the scratch directory in place, since the messages point to the logs in it.
// Processes already started are killed by the destructors of their TChild objects.
int Drive(const TOptions& o) {
  char tmpl[] = "/tmp/kelvod_metrics_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::perror("mkdtemp"), 1;
  const std::string dir = tmpl;
  std::printf("kelvod_metrics_bench: %d sensors, %d s windows, %d rounds, %d connections, scratch %s\n",
              o.sensors, o.seconds, o.rounds, o.connections, dir.c_str());
  TSimulators sims;
  std::string error;
  // Rounds up: 1000 sensors need one simulator, 1001 need two.
  if (!sims.Start((o.sensors + kSensorsPerSimulator - 1) / kSensorsPerSimulator, dir, error))
    return std::fprintf(stderr, "%s\n", error.c_str()), 1;

  const int kelvodPort = FreePort();
  const std::string ini = dir + "/kelvod.ini";
  {
    // The inner block closes the file, and so flushes it, before Kelvod is started to read it.
    std::ofstream f(ini, std::ios::trunc);
    f << "[Kelvod]\nHistory=\nListen=127.0.0.1:" << kelvodPort << "\n";
    // Sensors go round the simulators in turn: with three of them, s0, s1, s2 and s3 get the ports
    // 0, 1, 2 and 0. The section names are the "s<index>" that TLineCounter expects in the output.
    for (int i = 0; i < o.sensors; ++i)
      f << "[s" << i << "]\nServer=127.0.0.1\nPort=" << sims.Ports()[static_cast<std::size_t>(i) % sims.Ports().size()]
        << "\nInterval=" << kIntervalMs / 1000 << "\n";
  }
  // Close-on-exec keeps both ends out of the other children. Together with closing our own write
  // end after the start, this lets the reader see the end of output when Kelvod exits.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::perror("pipe"), 1;
  TChild kelvod;
  if (!kelvod.Start({KELVOD_EXE, "--config", ini}, out[1], dir + "/kelvod.err")) return 1;
  ::close(out[1]);
  auto reader = std::make_unique<TLineReader>(out[0], o.sensors);
  // Waits for a first reading of every sensor, with 2 ms more allowed per sensor: 32 s for 1000.
  // It stops early if Kelvod's output ends.
  for (const std::int64_t until = NowMs() + 30000 + o.sensors * 2;
       reader->Reporting() < o.sensors && !reader->Ended() && NowMs() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (reader->Reporting() < o.sensors)
    return std::fprintf(stderr, "%d of %d sensors reported (see %s/kelvod.err)\n", reader->Reporting(), o.sensors,
                        dir.c_str()),
           1;
  std::this_thread::sleep_for(std::chrono::seconds(o.warmupS));

  std::string exposition;
  {
    TScraper s(kelvodPort);
    if (!s.Scrape(&exposition))
      return std::fprintf(stderr, "Kelvod's /metrics did not answer 200 (see %s/kelvod.err)\n", dir.c_str()), 1;
  }
  const std::string file = dir + "/exposition.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the baseline loads it.
  std::ofstream(file, std::ios::trunc) << exposition;
  std::printf("exposition: %zu bytes, %ld lines\n", exposition.size(),
              static_cast<long>(std::count(exposition.begin(), exposition.end(), '\n')));

  const int basePort = FreePort();
  TChild base;
  if (!base.Start({SelfExe(), "--baseline-server", std::to_string(basePort), file}, -1, dir + "/baseline.err"))
    return 1;
  // A load thread gives up at its first failure, so the baseline should be accepting connections
  // before the rounds begin.
  for (const std::int64_t until = NowMs() + 5000; !CanConnect(basePort) && NowMs() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::vector<TRound> kRounds, bRounds;
  // Every sensor has a reading by now, so the next one of each already yields a gap. The span
  // covers the baseline's turns as well as Kelvod's.
  reader->Open();
  for (int round = 0; round < o.rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      // The order alternates: round 0 runs Kelvod first, round 1 the baseline, so a steady drift
      // of the machine does not always fall on the same one.
      const bool kelvodTurn = (k == 0) == (round % 2 == 0);
      if (kelvodTurn) {
        // Here base is a rate in ns of CPU per ms and hides the baseline's TChild of the same
        // name. Numerically it equals us per second, so 50000 prints as 50.0 ms CPU/s.
        const double base = CpuRate(kelvod.Pid(), 5000);
        const TRound r = Measure(kelvod.Pid(), kelvodPort, o, base);
        kRounds.push_back(r);
        std::printf("round %d, kelvod  : %8.1f scrapes/s, %8.1f us CPU/scrape (polling alone %.1f ms CPU/s), %ld failed\n",
                    round + 1, r.scrapesPerS, r.cpuUsPerScrape, base / 1000.0, r.failures);
      } else {
        // Nothing to subtract: without requests the baseline sleeps in epoll_wait.
        const TRound r = Measure(base.Pid(), basePort, o, 0);
        bRounds.push_back(r);
        std::printf("round %d, baseline: %8.1f scrapes/s, %8.1f us CPU/scrape, %ld failed\n", round + 1,
                    r.scrapesPerS, r.cpuUsPerScrape, r.failures);
      }
      std::fflush(stdout);
    }
  }
  // Must come before the processes are stopped, or the silence and state lines of the shutdown
  // would count against the polling.
  reader->Close();
  long late = 0, maxGap = 0, stale = 0, down = 0;
  double onTime = 0;
  reader->With([&](TLineCounter& l) {
    late = l.LateGaps();
    maxGap = l.MaxGapMs();
    stale = l.Stale();
    down = l.Down();
    onTime = l.OnTimeShare();
  });
  // The reader is kept until Kelvod has ended, so that Kelvod cannot block on a full pipe while
  // shutting down. Its thread is then joined before the descriptor it polls is closed.
  base.Stop(2000);
  kelvod.Stop(15000);
  reader.reset();
  ::close(out[0]);
  sims.Stop();

  auto field = [](const std::vector<TRound>& v, double TRound::*f) {
    std::vector<double> x;
    for (const TRound& r : v) x.push_back(r.*f);
    return x;
  };
  std::printf("\nmin / median / max over the rounds\n");
  std::printf("kelvod   scrapes/s %s   us CPU/scrape %s\n",
              Spread(field(kRounds, &TRound::scrapesPerS), "%.1f / %.1f / %.1f").c_str(),
              Spread(field(kRounds, &TRound::cpuUsPerScrape), "%.1f / %.1f / %.1f").c_str());
  std::printf("baseline scrapes/s %s   us CPU/scrape %s\n",
              Spread(field(bRounds, &TRound::scrapesPerS), "%.1f / %.1f / %.1f").c_str(),
              Spread(field(bRounds, &TRound::cpuUsPerScrape), "%.1f / %.1f / %.1f").c_str());
  std::vector<double> rate, cpu;
  for (std::size_t i = 0; i < kRounds.size() && i < bRounds.size(); ++i) {
    // Divides figures taken one after the other in the same round, so that load on the machine
    // changing between rounds affects the ratio less than it would a ratio of overall medians.
    rate.push_back(kRounds[i].scrapesPerS / bRounds[i].scrapesPerS);
    cpu.push_back(kRounds[i].cpuUsPerScrape / bRounds[i].cpuUsPerScrape);
  }
  const double medianRate = Median(rate);
  std::printf("scrapes/s kelvod/baseline, round by round: %s (goal at least 0.8: %s)\n",
              Spread(rate, "%.2f / %.2f / %.2f").c_str(), medianRate >= 0.8 ? "met" : "MISSED");
  std::printf("CPU per scrape kelvod/baseline, round by round: %s\n", Spread(cpu, "%.2f / %.2f / %.2f").c_str());
  std::printf("polling all along: on time %.4f%%, %ld late gaps, max gap %ld ms, stale %ld, down %ld (goal never late: %s)\n",
              onTime * 100, late, maxGap, stale, down, late == 0 && stale == 0 && down == 0 ? "met" : "MISSED");
  std::filesystem::remove_all(dir);
  // A missed goal shows only in the printed text; the exit status says that the run was completed.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An ignored signal stays ignored across fork and exec, so the processes started from here
  // inherit this.
  signal(SIGPIPE, SIG_IGN);
  // Checked before the options, which would reject these arguments with the usage text.
  if (argc == 4 && std::string(argv[1]) == "--baseline-server") return baseline::Main(std::atoi(argv[2]), argv[3]);
  rlimit rl{};
  // Raises the soft descriptor limit to the hard one, which needs no privilege. Child processes
  // inherit it.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Stops at the first option that takes the argument; only one that none of the five takes
    // prints the usage.
    if (!TakeInt(a, "sensors", o.sensors) && !TakeInt(a, "seconds", o.seconds) && !TakeInt(a, "rounds", o.rounds) &&
        !TakeInt(a, "connections", o.connections) && !TakeInt(a, "warmup", o.warmupS)) {
      std::fprintf(stderr,
                   "usage: kelvod_metrics_bench [--sensors=N] [--seconds=N] [--rounds=N] [--connections=N] "
                   "[--warmup=N]\n");
      return 2;
    }
  }
  // Drive relies on these minimums: no sensors would mean no simulator ports to take the remainder
  // by, and no rounds would give Spread and Median empty vectors.
  if (o.sensors < 1 || o.seconds < 1 || o.rounds < 1 || o.connections < 1) return 2;
  return Drive(o);
}
