// The console options the programs share, each program run as a process against a
// scripted sensor on loopback: --interval, the exit status, and the
// line an idle run on a terminal writes to standard error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedSensor.h"
#include "ombrix_process.h"

namespace nuv::test {
namespace {

std::string TempIni(const std::string& tag) {
  return testing::TempDir() + "console_options_" + tag + "_" + std::to_string(getpid()) + ".ini";
}

class ClientOptions : public ::testing::TestWithParam<TClient> {
 protected:
  void TearDown() override { std::remove(ini.c_str()); }
  std::vector<std::string> Args(const std::string& port, std::vector<std::string> more) const {
    std::vector<std::string> args{"--console", "--ini",  ini, "--server",
                                  "127.0.0.1", "--port", port};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string ini = TempIni(GetParam().name);
};

// Auto-read at one second: at least three readings in 3.5 s on one connection, where the
// default interval (Kelvo2 5 s, Kelvo1 2 s) gives two.
TEST_P(ClientOptions, IntervalSwitchesAutoReadOnAtThatInterval) {
  TScriptedSensor sensor;
  sensor.SetFallback(SimulatorRecord(5));
  TProcess p(GetParam().exe, Args(sensor.PortText(), {"--interval", "1", "--quit-after", "3500"}));
  EXPECT_EQ(p.WaitExit(15000), 0) << p.Err();
  const std::vector<std::string> lines = p.OutLines();
  EXPECT_GE(lines.size(), 3u) << p.Out();
  for (const std::string& line : lines) EXPECT_EQ(line, "G:03 +016.06 +031.87 +016.31");
  EXPECT_EQ(p.Err(), "");
  EXPECT_EQ(sensor.Connections(), 1);
}

// The same steps in the window (offscreen): the sensor sees the queries.
TEST_P(ClientOptions, IntervalWorksInTheWindowToo) {
  TScriptedSensor sensor;
  sensor.SetFallback(SimulatorRecord(5));
  std::vector<std::string> args =
      Args(sensor.PortText(), {"--interval", "1", "--quit-after", "3500"});
  args.erase(args.begin());  // no --console
  TProcess p(GetParam().exe, args, {"QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(p.WaitExit(15000), 0) << p.Err();
  EXPECT_GE(sensor.Queries(), 3);
  EXPECT_EQ(sensor.Connections(), 1);
}

TEST_P(ClientOptions, BadIntervalsAreUsageErrors) {
  const std::string program = GetParam().name;
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--interval", "0"}, "--interval needs whole seconds from 1 to 2147483, not '0'"},
      {{"--interval", "2147484"},
       "--interval needs whole seconds from 1 to 2147483, not '2147484'"},
      {{"--interval", "1.5"}, "--interval needs whole seconds from 1 to 2147483, not '1.5'"},
      {{"--interval", "2", "--interval", "3"}, "--interval given twice"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--console", "--ini", ini};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TProcess p(GetParam().exe, args);
    EXPECT_EQ(p.WaitExit(), 2) << c.message;
    EXPECT_EQ(p.Err(), program + ": " + c.message + "\nTry '" + program + " --help'.\n");
  }
}

// A loopback peer that takes one connection, reads the query and resets the connection.
class TResettingPeer {
 public:
  TResettingPeer() {
    listen_ = sensor_detail::BindLoopback(port_);
    ::listen(listen_, 1);
    thread_ = std::thread([this] {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const int fd = ::accept(listen_, nullptr, nullptr);
      char query[2];
      if (::recv(fd, query, sizeof query, MSG_WAITALL) == 2) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fd);
    });
  }
  ~TResettingPeer() {
    thread_.join();
    ::close(listen_);
  }
  std::string PortText() const { return std::to_string(port_); }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
  const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (TClock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

enum TPeer { kScripted, kRefused, kResetting };

// Each run asks once, is ended by SIGTERM once the outcome is in (the line shown, or the
// query taken by a sensor that never answers), and exits with its last query's status.
TEST_P(ClientOptions, ExitStatusTellsWhatTheLastQueryCameTo) {
  const struct {
    const char* name;
    TPeer peer;
    TSensorReply reply;  // none: the query stays unanswered
    const char* outcome;
    int status;
  } cases[] = {
      {"good record", kScripted, {{0, SimulatorRecord(5)}}, "G:03 +016.06 +031.87 +016.31", 0},
      {"bad record",
       kScripted,
       {{0, std::string("\xBB\x83\x01\x00\x10\xFF", 6)}},
       "B:One or more errors seen in record. One was error ID 3",
       4},
      {"no reply", kScripted, {}, nullptr, 4},
      {"closed unanswered", kScripted, {{0, "", true}}, "Disconnected", 4},
      {"refused", kRefused, {}, "Disconnected", 3},
      {"reset while waiting", kResetting, {}, "Disconnected, error #10054", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedSensor sensor;
    if (!c.reply.empty()) sensor.Push(c.reply);
    TRefusedPort refused;
    std::unique_ptr<TResettingPeer> resetting;
    std::string port = sensor.PortText();
    if (c.peer == kRefused) port = refused.PortText();
    if (c.peer == kResetting) {
      resetting = std::make_unique<TResettingPeer>();
      port = resetting->PortText();
    }
    TProcess p(GetParam().exe, Args(port, {"--click", "SendButton"}));
    if (c.outcome != nullptr)
      ASSERT_TRUE(p.WaitLine(c.outcome, 10000)) << p.Out() << p.Err();
    else
      ASSERT_TRUE(WaitFor([&] { return sensor.Queries() == 1; }));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10000), c.status) << p.Out() << p.Err();
    EXPECT_EQ(p.Err(), "");
  }
  // A run ended while its second query waits takes the first one's good answer.
  {
    TScriptedSensor sensor;
    sensor.Push({{0, SimulatorRecord(5)}});
    TProcess p(GetParam().exe, Args(sensor.PortText(), {"--click", "SendButton", "--wait", "500",
                                                        "--click", "SendButton"}));
    ASSERT_TRUE(WaitFor([&] { return sensor.Queries() == 2; })) << p.Out() << p.Err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10000), 0) << p.Out() << p.Err();
  }
  // No query at all; and a run that ends itself by --quit-after after a refused query.
  TRefusedPort refused;
  TProcess none(GetParam().exe, Args(refused.PortText(), {"--quit-after", "0"}));
  EXPECT_EQ(none.WaitExit(10000), 0);
  TProcess refusedRun(GetParam().exe, Args(refused.PortText(), {"--click", "SendButton", "--wait",
                                                                "300", "--quit-after", "0"}));
  EXPECT_EQ(refusedRun.WaitExit(10000), 3);
  EXPECT_EQ(refusedRun.Out(), "Can't connect, error #10061\nDisconnected\n");
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientOptions, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the line of an idle run ------------------------------------------------------------

// The terminal's far end for the child's standard error (set before each start).
int g_tty = -1;
void StderrToTerminal() { dup2(g_tty, 2); }

// A program whose standard error is a terminal; what it writes there, as read so far.
class TTerminalRun {
 public:
  TTerminalRun(const std::string& exe, const std::vector<std::string>& args) {
    int tty = -1;
    if (openpty(&master_, &tty, nullptr, nullptr, nullptr) != 0) return;
    g_tty = tty;
    process_ = std::make_unique<TProcess>(exe, args, std::vector<std::string>{}, StderrToTerminal);
    ::close(tty);
  }
  ~TTerminalRun() {
    process_.reset();
    if (master_ >= 0) ::close(master_);
  }
  TProcess& Process() { return *process_; }
  // Reads the terminal until it shows text or timeoutMs pass.
  bool WaitText(const std::string& text, int timeoutMs = 10000) {
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (text_.find(text) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, MsLeft(end)) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything written, once the program has ended.
  const std::string& Rest() {
    WaitText("\x01", 200);  // never written: reads to the end
    return text_;
  }

 private:
  int master_ = -1;
  std::unique_ptr<TProcess> process_;
  std::string text_;
};

TEST(IdleConsoleRun, OnATerminalSaysItWaitsAndHowToEndIt) {
  const std::string ini = TempIni("idle");
  const struct {
    const char* name;
    const char* exe;
    std::vector<std::string> args;
  } programs[] = {{"Kelvo2", KELVO2_EXE, {"--console", "--ini", ini}},
                  {"Ombrix", OMBRIX_EXE, {"--console", "--ini", ini, "--port", "0"}}};
  for (const auto& c : programs) {
    SCOPED_TRACE(c.name);
    TTerminalRun run(c.exe, c.args);
    const std::string line =
        std::string(c.name) + ": waiting for the network; Ctrl+C or SIGTERM ends it\r\n";
    ASSERT_TRUE(run.WaitText(line)) << run.Rest();
    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().WaitExit(10000), 0);
    EXPECT_EQ(run.Rest(), line);
    EXPECT_EQ(run.Process().Out().find("waiting"), std::string::npos)
        << "standard output as before";
    std::remove(ini.c_str());
  }
}

TEST(IdleConsoleRun, ARunWithAnActionOrAnEndSaysNothingMore) {
  const std::string ini = TempIni("busy");
  {
    TTerminalRun run(KELVO1_EXE, {"--console", "--ini", ini, "--quit-after", "100"});
    EXPECT_EQ(run.Process().WaitExit(10000), 0);
    EXPECT_EQ(run.Rest(), "");
  }
  {
    // The message box of the bad interval comes after the point where the line would.
    TTerminalRun run(KELVO2_EXE, {"--console", "--ini", ini, "--set", "eAutoReadInterval=x"});
    ASSERT_TRUE(run.WaitText("Invalid number- please fix.\r\n")) << run.Rest();
    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().WaitExit(10000), 0);
    EXPECT_EQ(run.Rest(), "Invalid number- please fix.\r\n");
  }
  std::remove(ini.c_str());
}

}  // namespace
}  // namespace nuv::test
