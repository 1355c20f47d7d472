// Each sensor client run as a process in console mode against a peer that answers the
// first query with a good record and then streams 0xFF bytes without pause: the client's
// memory stays flat, its output stays a few lines, and it still ends when it is told to.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedSensor.h"
#include "ombrix_process.h"
#include "process_memory.h"

namespace nuv::test {
namespace {

using namespace std::chrono_literals;

const std::string kLine5 = "G:03 +016.06 +031.87 +016.31";  // SimulatorRecord(5)
const std::string kImpossible = "B:Impossible data received";

// One client on 127.0.0.1: its first query is answered with SimulatorRecord(5) and,
// once the client had a moment to take that alone, 0xFF bytes go out as fast as the
// client takes them, until the object goes, the client does, or 20 s have passed.
class TFloodingSensor {
 public:
  TFloodingSensor() : listen_(sensor_detail::BindLoopback(port_)) {
    if (::listen(listen_, 1) == 0) thread_ = std::thread([this] { Run(); });
  }
  ~TFloodingSensor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  TFloodingSensor(const TFloodingSensor&) = delete;
  TFloodingSensor& operator=(const TFloodingSensor&) = delete;

  std::string PortText() const { return std::to_string(port_); }
  std::uint64_t Sent() const { return sent_; }

 private:
  // Polls fd for events in short slices until they come; false when it is time to stop.
  bool Await(int fd, short events, TClock::time_point end) {
    while (!stop_ && TClock::now() < end) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Run() {
    const auto end = TClock::now() + 20s;
    if (!Await(listen_, POLLIN, end)) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::string query;
    while (query.find('\x82') == std::string::npos && Await(fd, POLLIN, end)) {
      char buf[64];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) query.append(buf, static_cast<std::size_t>(n));
    }
    const std::string record = SimulatorRecord(5);
    const std::string flood(64 * 1024, '\xFF');
    const std::string* out = &record;
    std::size_t at = 0;
    while (query.find('\x82') != std::string::npos && Await(fd, POLLOUT, end)) {
      const ssize_t w = ::send(fd, out->data() + at, out->size() - at, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;  // the client went
      if (w <= 0) continue;
      sent_ += static_cast<std::uint64_t>(w);
      at += static_cast<std::size_t>(w);
      if (at == out->size()) {
        if (out == &record) std::this_thread::sleep_for(200ms);
        out = &flood;
        at = 0;
      }
    }
    ::close(fd);
  }

  int port_ = 0;
  int listen_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

struct TClient {
  const char* name;
  const char* exe;
  friend void PrintTo(const TClient& c, std::ostream* os) { *os << c.name; }
};

class ClientFlood : public ::testing::TestWithParam<TClient> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/client_flood_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_P(ClientFlood, MemoryStaysFlatOutputStaysShortAndTheClientStillEnds) {
  constexpr int kQuitAfterMs = 3000;
  TFloodingSensor sensor;
  // A sanitizer build keeps freed blocks for a while: a small quarantine keeps its
  // resident set a measure of what the program holds.
  std::string asanOptions = "quarantine_size_mb=16";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0')
    asanOptions = std::string(given) + ":" + asanOptions;
  const auto started = TClock::now();
  TProcess p(GetParam().exe,
             {"--console", "--ini", dir_ + "/client.ini", "--server", "127.0.0.1", "--port",
              sensor.PortText(), "--click", "SendButton", "--quit-after",
              std::to_string(kQuitAfterMs)},
             {"ASAN_OPTIONS=" + asanOptions, "XDG_CONFIG_HOME=" + dir_});
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitLine(kLine5, 10000)) << p.Out() << p.Err();

  // From a second into the flood on: the least and the most it holds. Its output is read
  // all the while, so that a full pipe never holds the client up.
  const auto flooding = TClock::now();
  long least = 0, most = 0;
  int status = -1;
  bool tooMuchOutput = false;
  while ((status = p.WaitExit(0)) < 0 && TClock::now() < started + 3s + 1ms * kQuitAfterMs) {
    tooMuchOutput = p.WaitOut([](const std::string& s) { return s.size() > (1u << 20); }, 100);
    if (tooMuchOutput) break;
    const long rss = RssKiB(p.Pid());
    if (rss <= 0 || TClock::now() - flooding < 1s) continue;
    least = least == 0 ? rss : std::min(least, rss);
    most = std::max(most, rss);
  }
  const std::uint64_t sent = sensor.Sent();
  ASSERT_FALSE(tooMuchOutput) << p.Out().size() << " bytes of output and going on";
  // A timer is taken only when no posted record is waiting, so a flood that stays ahead
  // of the reads can hold the quit timer back; a signal comes as a posted record, after
  // the read notification of the moment. A client held inside its receive loop by the
  // flood takes neither.
  if (status < 0) {
    RecordProperty("quit_timer", "held back by the flood");
    p.Signal(SIGTERM);
    status = p.WaitExit(2000);
  }
  // It ends, and the impossible reply is its last: status 4.
  EXPECT_EQ(status, 4) << "still running under the flood";
  RecordProperty("flood_bytes", std::to_string(sent));
  RecordProperty("rss_kb", std::to_string(least) + ".." + std::to_string(most));
  EXPECT_GT(least, 0) << "no samples";
  EXPECT_LT(most, 100 * 1024) << "KiB resident";
  EXPECT_LT(most - least, 16 * 1024) << "resident set grew from " << least << " to " << most
                                     << " KiB while " << sent << " bytes came in";

  // The good record, then at most a reply's worth of lines, the refusal once, and
  // nothing of the flood after it.
  const std::vector<std::string> lines = p.OutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), kLine5);
  EXPECT_EQ(TProcess::CountLines(p.Out(), kImpossible), 1) << p.Out().substr(0, 2000);
  EXPECT_LE(lines.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientFlood,
                         ::testing::Values(TClient{"Kelvo2", KELVO2_EXE},
                                           TClient{"Kelvo1", KELVO1_EXE}),
                         [](const ::testing::TestParamInfo<TClient>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nuv::test
