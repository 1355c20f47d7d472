// Shared by the Kelvod benchmarks: processes and their CPU time and memory from /proc,
// Ombrix processes as the sensors, and the judging of a poller's reading lines.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvodbench {

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int kIntervalMs = 1000;   // every sensor is polled once a second
constexpr int kSensorsPerSimulator = 1000;
// A reading later than this after the sensor's previous one means a poll missed its
// interval (the gaps of a poller on time are the interval, give or take the replies'
// latencies).
constexpr int kLateGapMs = kIntervalMs * 3 / 2;

// ---- /proc ------------------------------------------------------------------------------

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct TCpu {
  double ns = 0;  // time on a processor, every live thread's
  long userTicks = 0;
  long sysTicks = 0;
};

inline TCpu ProcessCpu(pid_t pid) {
  TCpu c;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string s = ReadText(base + "/task/" + e->d_name + "/schedstat");
      if (!s.empty()) c.ns += std::strtod(s.c_str(), nullptr);
    }
    closedir(d);
  }
  // After the name in parentheses: state (field 3), ...; utime and stime are 14 and 15.
  const std::string stat = ReadText(base + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;
    fields >> c.userTicks >> c.sysTicks;
  }
  return c;
}

struct TMemory {
  long rssKb = 0;
  long hwmKb = 0;
  int threads = 0;
};

inline TMemory ProcessMemory(pid_t pid) {
  TMemory m;
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwmKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) m.threads = std::atoi(line.c_str() + 8);
  }
  return m;
}

// The first process found whose parent is pid (0 when none).
inline pid_t ChildOf(pid_t pid) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = ReadText(std::string("/proc/") + e->d_name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      found = static_cast<pid_t>(std::atoi(e->d_name));
      break;
    }
  }
  closedir(d);
  return found;
}

// ---- processes --------------------------------------------------------------------------

class TChild {
 public:
  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() { Stop(0); }

  // Starts argv[0]; its standard output goes to outFd (-1: /dev/null), its standard
  // error to the file errPath.
  bool Start(const std::vector<std::string>& argv, int outFd, const std::string& errPath) {
    std::vector<std::string> store = argv;
    std::vector<char*> args;
    for (std::string& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int out = outFd >= 0 ? outFd : ::open("/dev/null", O_WRONLY);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      if (err >= 0) dup2(err, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    status_ = -1;
    return true;
  }

  pid_t Pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // Signals `signo` to `target` (the child itself when 0), waits up to graceMs for the
  // child to end, then kills it. The exit status.
  int Stop(int graceMs, pid_t target = 0, int signo = SIGTERM) {
    if (!Running()) return status_;
    if (graceMs > 0) {
      kill(target != 0 ? target : pid_, signo);
      const std::int64_t until = NowMs() + graceMs;
      while (Running() && NowMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Running()) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = 128 + SIGKILL;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The output of a command that ends by itself (empty when it could not start).
inline std::string Capture(const std::vector<std::string>& argv, const std::string& errPath) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "";
  TChild child;
  const bool started = child.Start(argv, p[1], errPath);
  ::close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; started && (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  child.Stop(30000, 0, 0);  // signal 0: only waits
  return out;
}

inline std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream in(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string f = dir + "/" + name;
    if (::access(f.c_str(), X_OK) == 0) return f;
  }
  return "";
}

// A port on 127.0.0.1 the kernel handed out just now, free again when this returns.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// ---- the sensors --------------------------------------------------------------------------

// Ombrix processes in console mode on free loopback ports (their log to /dev/null).
class TSimulators {
 public:
  bool Start(int count, const std::string& dir, std::string& error) {
    for (int i = 0; i < count; ++i)
      if (!StartOne(i, dir, error)) return false;
    return true;
  }
  const std::vector<int>& Ports() const { return ports_; }
  void Stop() {
    for (auto& c : children_) c->Stop(5000);
    children_.clear();
    ports_.clear();
  }

 private:
  bool StartOne(int i, const std::string& dir, std::string& error) {
    const std::string name = dir + "/ombrix" + std::to_string(i);
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = FreePort();
      auto child = std::make_unique<TChild>();
      if (!child->Start({OMBRIX_EXE, "--console", "--ini", name + ".ini", "--port", std::to_string(port),
                         "--bind", "127.0.0.1"},
                        -1, name + ".err"))
        break;
      // Listening once a connection is taken; one that lost the port to another
      // process ends (with status 1), and the next port is tried.
      const std::int64_t until = NowMs() + 20000;
      while (child->Running() && NowMs() < until && !CanConnect(port))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (child->Running() && CanConnect(port)) {
        children_.push_back(std::move(child));
        ports_.push_back(port);
        return true;
      }
    }
    error = "Ombrix did not start listening (see " + name + ".err)";
    return false;
  }

  std::vector<std::unique_ptr<TChild>> children_;
  std::vector<int> ports_;
};

// ---- counting the pollers' lines ----------------------------------------------------------

// Splits a poller's output into lines "<time> s<index> <text>": a text with '=' is a
// reading, else a state ("up", "stale: ...", "down: ..."). Judges the polls in the window
// by the gaps between each sensor's readings (taken when the line arrives): a gap up to
// kLateGapMs is one poll on time; a longer one stands for as many polls due as intervals
// fit in it, none of them on time. The silence after a sensor's last reading counts the
// same way at the end when it is longer than that. Counting readings in the window
// instead would hang on the phase: sensors that connected together are polled together,
// and a window's ends fall before or after a whole round of them.
class TLineCounter {
 public:
  explicit TLineCounter(int sensors) : sensors_(static_cast<std::size_t>(sensors)) {}

  void Feed(std::string_view data, std::int64_t ms) {
    for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
      if (partial_.empty()) {
        Line(data.substr(0, nl), ms);
      } else {
        partial_.append(data.substr(0, nl));
        Line(partial_, ms);
        partial_.clear();
      }
    }
    partial_.append(data);
  }
  void Open(std::int64_t ms) { from_ = ms; }
  void Close(std::int64_t ms) {
    for (TSensor& s : sensors_)
      if (s.lastMs >= 0 && ms - s.lastMs > kLateGapMs) Gap(ms - s.lastMs, false);
    closed_ = true;
  }

  int Reporting() const { return reporting_; }
  long Readings() const { return readings_; }
  long LateGaps() const { return late_; }
  long MaxGapMs() const { return maxGap_; }
  long Stale() const { return stale_; }
  long Down() const { return down_; }
  long Unknown() const { return unknown_; }
  double OnTimeShare() const { return due_ > 0 ? static_cast<double>(onTime_) / static_cast<double>(due_) : 0; }
  // The mean gap between a sensor's readings: the interval plus any drift of the schedule.
  double MeanPeriodMs() const { return gaps_ > 0 ? static_cast<double>(sumGaps_) / static_cast<double>(gaps_) : 0; }

 private:
  struct TSensor {
    std::int64_t lastMs = -1;
  };

  bool Counting() const { return from_ >= 0 && !closed_; }
  void Gap(std::int64_t ms, bool betweenReadings) {
    maxGap_ = std::max<long>(maxGap_, static_cast<long>(ms));
    if (betweenReadings) sumGaps_ += ms, ++gaps_;
    if (ms <= kLateGapMs) {
      ++due_;
      ++onTime_;
      return;
    }
    ++late_;
    due_ += std::max<long>(1, std::lround(static_cast<double>(ms) / kIntervalMs));
  }

  void Line(std::string_view line, std::int64_t ms) {
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || line[a + 1] != 's') return ++unknown_, void();
    const std::size_t index = std::strtoul(std::string(line.substr(a + 2, b - a - 2)).c_str(), nullptr, 10);
    if (index >= sensors_.size()) return ++unknown_, void();
    const std::string_view text = line.substr(b + 1);
    if (text.find('=') == std::string_view::npos) {
      if (Counting() && text.rfind("stale", 0) == 0) ++stale_;
      if (Counting() && text.rfind("down", 0) == 0) ++down_;
      return;
    }
    TSensor& s = sensors_[index];
    if (s.lastMs < 0) ++reporting_;
    if (Counting()) {
      ++readings_;
      if (s.lastMs >= 0) Gap(ms - s.lastMs, true);
    }
    s.lastMs = ms;
  }

  std::vector<TSensor> sensors_;
  std::string partial_;
  std::int64_t from_ = -1;
  bool closed_ = false;
  int reporting_ = 0;
  long readings_ = 0, late_ = 0, maxGap_ = 0, stale_ = 0, down_ = 0, unknown_ = 0;
  long due_ = 0, onTime_ = 0, gaps_ = 0;
  std::int64_t sumGaps_ = 0;
};

}  // namespace kelvodbench
