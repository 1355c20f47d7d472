// The Kelvo1 program run as a process in console mode against a scripted sensor on
// loopback: its standard output, standard error, exit status and ini file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedSensor.h"
#include "ombrix_process.h"

namespace nuv::test {
namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so an empty result does not tell a missing file from an empty one.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a folder of its own, so settings saved by one test cannot reach another. The ini
// path is only a name here: no file exists until a test or the program writes it.
class Kelvo1Console : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::TempDir() + "kelvo1_console_XXXXXX";
    // mkdtemp overwrites the X's in place, so the ini path can be built only after this call.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ini = dir + "/kelvo1.ini";
  }
  void TearDown() override {
    std::remove(ini.c_str());
    // Removes the folder only when it is empty, hence the ini file goes first.
    std::remove(dir.c_str());
  }
  std::string dir, ini;
};

TEST_F(Kelvo1Console, ReadsTheSensorEndsOnSigtermAndRemembersTheServer) {
  TScriptedSensor sensor;
  // Replies are used up in order: the two clicks of the first run take records 5 and 6, and the
  // second run's query gets the fallback, 7, which reads +016.43.
  sensor.Push(SimulatorRecord(5));
  sensor.Push(SimulatorRecord(6));
  sensor.SetFallback(SimulatorRecord(7));
  {
    TProcess run(KELVO1_EXE, {"--console", "--ini", ini, "--server", "127.0.0.1", "--port",
                              sensor.PortText(), "--click", "SendButton", "--wait", "500",
                              "--click", "SendButton"});
    ASSERT_TRUE(run.Started());
    // The signal waits for the second reading; sent sooner, it could end the program before both
    // lines are out.
    ASSERT_TRUE(run.WaitLine("G:03 +016.06 +031.87 +016.37", 10000)) << run.Out() << run.Err();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
    EXPECT_EQ(run.Out(), "G:03 +016.06 +031.87 +016.31\nG:03 +016.06 +031.87 +016.37\n");
    EXPECT_EQ(run.Err(), "");
  }
  const std::string text = ReadFile(ini);
  EXPECT_NE(text.find("Server=127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Port=" + sensor.PortText()), std::string::npos) << text;

  // The next start takes server and port from the ini file; Quit ends it.
  TProcess again(KELVO1_EXE, {"--console", "--ini", ini, "--click", "SendButton"});
  ASSERT_TRUE(again.WaitLine("G:03 +016.06 +031.87 +016.43", 10000))
      << again.Out() << again.Err();
  again.Signal(SIGINT);
  EXPECT_EQ(again.WaitExit(), 0);
  // One connection per run: the second click of the first run asked again on the open connection.
  EXPECT_EQ(sensor.Connections(), 2);
}

TEST_F(Kelvo1Console, RefusedConnectionThenQuit) {
  TRefusedPort refused;
  // The wait leaves time for the refusal to be reported before buQuit ends the program.
  TProcess run(KELVO1_EXE, {"--console", "--ini", ini, "--server", "127.0.0.1", "--port",
                            refused.PortText(), "--click", "SendButton", "--wait", "300",
                            "--click", "buQuit"});
  EXPECT_EQ(run.WaitExit(), 3);  // the last connection was refused
  // 10061 is the Winsock number for a refused connection.
  EXPECT_EQ(run.Out(), "Can't connect, error #10061\nDisconnected\n");
  EXPECT_EQ(run.Err(), "");
}

// A settings file that cannot be written is reported; the program still ends.
TEST_F(Kelvo1Console, UnwritableIniFileIsReportedAndTheProgramEnds) {
  { std::ofstream(ini) << "not a folder\n"; }
  // The parent of this path is a regular file, so opening it fails even for root, which a
  // read-only folder would not ensure.
  TProcess run(KELVO1_EXE, {"--console", "--ini", ini + "/kelvo1.ini", "--quit-after", "0"});
  EXPECT_EQ(run.WaitExit(), 0);
  EXPECT_EQ(run.Out(), "");
  EXPECT_NE(run.Err().find(ini + "/kelvo1.ini"), std::string::npos) << run.Err();
}

TEST_F(Kelvo1Console, HelpAndNoDisplay) {
  TProcess help(KELVO1_EXE, {"--help"});
  EXPECT_EQ(help.WaitExit(), 0);
  EXPECT_NE(help.Out().find("--server HOST"), std::string::npos) << help.Out();
  EXPECT_NE(help.Out().find("--port PORT"), std::string::npos) << help.Out();
  EXPECT_NE(help.Out().find("--console"), std::string::npos);

  // With no display named and no --console, the start fails with status 1, and the error text
  // points to the console switch.
  TProcess gui(KELVO1_EXE, {"--ini", ini}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  EXPECT_EQ(gui.WaitExit(), 1);
  EXPECT_NE(gui.Err().find("--console"), std::string::npos) << gui.Err();
  EXPECT_EQ(ReadFile(ini), "") << "nothing started, nothing written";
}

}  // namespace
}  // namespace nuv::test
