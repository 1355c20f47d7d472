// The Kelvo2 program started as a process in console mode against a scripted sensor on
// loopback: its output lines, exit status and ini file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedSensor.h"
#include "ombrix_process.h"

namespace nuv::test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Kelvo2Console : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kelvo2_console_XXXXXX";
    // mkdtemp writes the unique name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ini_ = dir_ + "/kelvo2.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, ini_;
};

TEST_F(Kelvo2Console, RefusedConnectionIsLoggedAndTheIniKeepsServerAndPort) {
  TRefusedPort refused;
  // The options after the address act in the order given. The click starts a connection that is
  // refused, and the 300 ms wait lets its two lines come out. "x" then gives the invalid-number
  // message and -1 the range error, both on standard error.
  TProcess p(KELVO2_EXE,
             {"--console", "--ini", ini_, "--server", "127.0.0.1", "--port", refused.PortText(),
              "--click", "SendButton", "--wait", "300", "--set", "eAutoReadInterval=x", "--set",
              "eAutoReadInterval=-1", "--quit-after", "0"});
  EXPECT_EQ(p.WaitExit(), 3);  // the last connection was refused
  EXPECT_EQ(p.Out(), "Can't connect, error #10061\nDisconnected\n");
  EXPECT_EQ(p.Err(), "Invalid number- please fix.\nERangeError: Range check error\n");
  // Read only after the process has ended, because the file is written as the window closes.
  const std::string ini = ReadFile(ini_);
  EXPECT_NE(ini.find("[Data]\r\nServer=127.0.0.1\r\nPort=" + refused.PortText() + "\r\n"),
            std::string::npos)
      << ini;
  EXPECT_NE(ini.find("[Window]\r\nTop="), std::string::npos) << ini;
}

TEST_F(Kelvo2Console, ReadsTheSensorAndEndsOnSigterm) {
  TScriptedSensor sensor;
  // The first reply comes in two pieces, three bytes at once and the rest 30 ms later, and must
  // still give exactly one line.
  sensor.Push(
      TSensorReply{{0, SimulatorRecord(5).substr(0, 3)}, {30, SimulatorRecord(5).substr(3)}});
  sensor.Push(SimulatorRecord(6));
  // No --quit-after here, so the program runs on after its last click until the signal ends it.
  TProcess p(KELVO2_EXE,
             {"--console", "--ini", ini_, "--server", "127.0.0.1", "--port", sensor.PortText(),
              "--click", "SendButton", "--wait", "300", "--click", "SendButton"});
  // This is the second reply's line: 262/16 = 16.375, cut to 16.37, where the first reply had
  // 261/16 = 16.3125, cut to 16.31. Signalling before it appears could end the program with a
  // query still open.
  ASSERT_TRUE(p.WaitLine("G:03 +016.06 +031.87 +016.37")) << p.Out() << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(), 0);
  EXPECT_EQ(p.Out(), "G:03 +016.06 +031.87 +016.31\nG:03 +016.06 +031.87 +016.37\n");
  EXPECT_EQ(p.Err(), "");
  EXPECT_EQ(sensor.Connections(), 1);
  EXPECT_NE(ReadFile(ini_).find("Port=" + sensor.PortText()), std::string::npos);
}

TEST_F(Kelvo2Console, HelpNamesTheShorthandsAndWithoutADisplayItPointsToConsole) {
  TProcess help(KELVO2_EXE, {"--help"});
  EXPECT_EQ(help.WaitExit(), 0);
  EXPECT_NE(help.Out().find("--server HOST"), std::string::npos);
  EXPECT_NE(help.Out().find("--port PORT"), std::string::npos);
  EXPECT_NE(help.Out().find("--console"), std::string::npos);

  // The emptied variables leave Qt no display, and no platform chosen by the caller's environment,
  // so the start must fail with the hint.
  TProcess gui(KELVO2_EXE, {"--ini", ini_},
               {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  EXPECT_EQ(gui.WaitExit(), 1);
  EXPECT_NE(gui.Err().find("use --console"), std::string::npos) << gui.Err();
  EXPECT_EQ(gui.Out(), "");
}

}  // namespace
}  // namespace nuv::test
