// The server at the descriptor limit. It runs in a forked child with a low RLIMIT_NOFILE
// and tells the test what happens through a pipe; the test process itself never touches
// the library, so every child starts from a clean slate. Plain POSIX peers keep arriving
// while the child's table is full.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "WSocket/SocketFixture.h"
#include <nuv/WSocketS/WSocketS.h>
#include "process_cpu.h"

namespace nuv::test {
namespace {

using TClock = std::chrono::steady_clock;

constexpr int kLimit = 48;
const std::string kWelcome = "Welcome to Quorvane NUV Ombrix\r\n";

double SecondsSince(TClock::time_point t) {
  return std::chrono::duration<double>(TClock::now() - t).count();
}

void Say(int fd, const std::string& line) {
  const std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) < 0) _exit(3);
}

// The child: a server on 127.0.0.1 that reports through OnError or its background
// exception, one line per event to `events`. Commands on `control`: 'S' takes every free
// descriptor, 'G' gives them back; the end of the pipe ends the child.
[[noreturn]] void ServeAtTheLimit(bool onError, int events, int control) {
  const rlimit limit{kLimit, kLimit};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
  std::vector<int> taken;
  {
    TWSocketServer server(nullptr);
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    if (onError)
      server.OnError = [&](TObject*) {
        Say(events, "report " + std::to_string(server.LastError()));
      };
    server.OnBgException = [&](TObject*, Exception& e, bool& canClose) {
      Say(events, "report " + e.Message());
      canClose = false;
    };
    server.OnClientConnect = [&](TObject*, TWSocketClient*, WORD) { Say(events, "connect"); };
    server.OnClientDisconnect = [&](TObject*, TWSocketClient*, WORD) { Say(events, "disconnect"); };
    server.Listen();
    Say(events, "port " + server.GetXPort());
    const auto end = TClock::now() + std::chrono::seconds(60);
    while (TClock::now() < end) {
      MSG msg;
      while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      pollfd p[2] = {{GetThreadEpollFd(), POLLIN, 0}, {control, POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0 && errno != EINTR) break;
      if (p[1].revents == 0) continue;
      char c = 0;
      if (::read(control, &c, 1) != 1) break;
      if (c == 'S') {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
      } else if (c == 'G') {
        for (const int fd : taken) ::close(fd);
        taken.clear();
      }
      Say(events, std::string("done ") + c);
    }
  }
  _exit(0);
}

// The child process, its event lines, and its CPU time.
class TLimitedServer {
 public:
  explicit TLimitedServer(bool onError) {
    int ev[2], ctl[2];
    if (pipe2(ev, O_CLOEXEC) != 0 || pipe2(ctl, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ev[0]);
      ::close(ctl[1]);
      ServeAtTheLimit(onError, ev[1], ctl[0]);
    }
    ::close(ev[1]);
    ::close(ctl[0]);
    events_ = ev[0];
    control_ = ctl[1];
    if (WaitFor("port ", 1)) port = std::stoi(lines_.back().substr(5));
  }
  ~TLimitedServer() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) {
      int status = 0;
      const auto end = TClock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (TClock::now() >= end) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (events_ >= 0) ::close(events_);
  }

  // Waits until `n` lines starting with `prefix` have come.
  bool WaitFor(const std::string& prefix, int n, int ms = 3000) {
    const auto end = TClock::now() + std::chrono::milliseconds(ms);
    while (Count(prefix) < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now());
      pollfd p{events_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t got = ::read(events_, buf, sizeof buf);
      if (got <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
    return true;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  bool Command(char c) {
    const int before = Count(std::string("done ") + c);
    return ::write(control_, &c, 1) == 1 && WaitFor(std::string("done ") + c, before + 1);
  }
  long CpuTicks() const { return ProcessCpuTicks(pid_); }

  int port = 0;

 private:
  pid_t pid_ = -1;
  int events_ = -1;
  int control_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

// What a new peer gets within ms: the greeting (served), the end of the stream (closed at
// once), or nothing yet (waiting to be accepted).
enum class TFate { kServed, kClosed, kWaiting };
TFate FateOf(int fd, int ms = 2000) {
  std::string got;
  const auto end = TClock::now() + std::chrono::milliseconds(ms);
  while (got.size() < kWelcome.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return TFate::kWaiting;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return TFate::kClosed;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == kWelcome ? TFate::kServed : TFate::kClosed;
}

struct TPeers {
  ~TPeers() {
    for (const int fd : fds) ::close(fd);
  }
  int Connect(int port) {
    const int fd = PosixConnect(port);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  void CloseFirst(int n) {
    for (int i = 0; i < n; ++i) ::close(fds[static_cast<std::size_t>(i)]);
    fds.erase(fds.begin(), fds.begin() + n);
  }
  std::vector<int> fds;
};

// Connects until a peer is closed unanswered: the table is full. The number served.
int FillUp(TLimitedServer& s, TPeers& served) {
  for (int i = 0; i < kLimit; ++i) {
    const int fd = PosixConnect(s.port);
    if (fd < 0) return -1;
    const TFate fate = FateOf(fd);
    if (fate != TFate::kServed) {
      ::close(fd);
      return fate == TFate::kClosed ? static_cast<int>(served.fds.size()) : -1;
    }
    served.fds.push_back(fd);
  }
  return -1;
}

struct TReportCase {
  const char* name;
  bool onError;
  std::string report;
};

TEST(WSocketServerAtTheDescriptorLimit,
     ClosesNewcomersWithoutSpinningReportsOncePerEpisodeAndServesAgain) {
  const TReportCase cases[] = {
      {"background exception", false, "report Too many open files (#10024 in Accept)"},
      {"OnError", true, "report 10024"},
  };
  for (const TReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLimitedServer s(c.onError);
    ASSERT_GT(s.port, 0);
    TPeers served;
    const int n = FillUp(s, served);
    ASSERT_GT(n, 10) << "no newcomer was turned away at the limit";
    ASSERT_TRUE(s.WaitFor("connect", n));

    // Newcomers keep arriving: each is closed at once, and the server stays idle.
    const long before = s.CpuTicks();
    auto start = TClock::now();
    for (int i = 0; i < 15; ++i) {
      const int fd = PosixConnect(s.port);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(FateOf(fd, 1000), TFate::kClosed) << "newcomer " << i;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(CoreShare(before, s.CpuTicks(), SecondsSince(start)), 0.25) << "of a core";

    // Clients leave, and then someone takes every free descriptor at once (the spares
    // among them, let go for the last newcomer): nothing is left to close a newcomer with.
    // It waits, the server still idle, and is served once the descriptors come back.
    served.CloseFirst(3);
    ASSERT_TRUE(s.WaitFor("disconnect", 3));
    ASSERT_TRUE(s.Command('S'));
    TPeers waiting;
    ASSERT_GE(waiting.Connect(s.port), 0);
    const long pauseBefore = s.CpuTicks();
    start = TClock::now();
    EXPECT_EQ(FateOf(waiting.fds[0], 1000), TFate::kWaiting);
    EXPECT_LT(CoreShare(pauseBefore, s.CpuTicks(), SecondsSince(start)), 0.25) << "of a core";
    ASSERT_TRUE(s.Command('G'));
    EXPECT_EQ(FateOf(waiting.fds[0]), TFate::kServed);
    TPeers later;
    ASSERT_GE(later.Connect(s.port), 0);
    EXPECT_EQ(FateOf(later.fds[0]), TFate::kServed);
    EXPECT_EQ(s.Lines("report"), std::vector<std::string>{c.report}) << "one for the episode";

    // A second episode has its own report.
    TPeers more;
    ASSERT_GE(FillUp(s, more), 0);
    ASSERT_TRUE(s.WaitFor("report", 2));
    EXPECT_EQ(s.Lines("report"), (std::vector<std::string>{c.report, c.report}));
  }
}

}  // namespace
}  // namespace nuv::test
