// The three programs as processes in console mode: Kelvo2 and Kelvo1 reading Ombrix on an
// ephemeral port, and both clients facing a port where nobody listens.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ombrix_process.h"

namespace nuv::test {
namespace {

std::string Scratch(const std::string& name) {
  return testing::TempDir() + "cross_console_" + std::to_string(getpid()) + "_" + name;
}

// A client that sends, waits a little over Ombrix's one-second tick, sends again and quits.
std::unique_ptr<TProcess> StartReader(const TClient& c, int port) {
  return std::make_unique<TProcess>(
      c.exe, std::vector<std::string>{"--console", "--ini", Scratch(std::string(c.name) + ".ini"),
                                      "--server", "127.0.0.1", "--port", std::to_string(port),
                                      "--click", "SendButton", "--wait", "1300", "--click",
                                      "SendButton", "--quit-after", "300"});
}

TEST(CrossConsole, BothClientsReadTheSimulatorAndTheCounterMovesBetweenQueries) {
  const std::string ini = Scratch("Ombrix.ini");
  int port = 0;
  auto ombrix = StartOmbrixProcess(ini, port);
  ASSERT_TRUE(ombrix);
  std::vector<std::unique_ptr<TProcess>> readers;
  for (const TClient& c : kClients) readers.push_back(StartReader(c, port));

  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(kClients[i].name);
    ASSERT_EQ(readers[i]->WaitExit(15000), 0) << readers[i]->Err();
    const std::vector<std::string> lines = readers[i]->OutLines();
    ASSERT_EQ(lines.size(), 2u) << readers[i]->Out();
    for (const std::string& l : lines) EXPECT_EQ(l.rfind("G:03 +016.06 +031.87 +0", 0), 0u) << l;
    EXPECT_NE(lines[0], lines[1]) << "the third reading moved";
  }
  EXPECT_TRUE(ombrix->WaitLine("There is now 2 clients connected."));
  EXPECT_TRUE(ombrix->WaitLine("There is now 0 clients connected."));
  // Two queries from each client, the bytes shown in code page 1252 and written as UTF-8.
  EXPECT_EQ(TProcess::CountLines(ombrix->Out(), "Received from 127.0.0.1: '\xC2\xBB\xE2\x80\x9A'"),
            4);
  ombrix->Signal(SIGTERM);
  EXPECT_EQ(ombrix->WaitExit(10000), 0);
  std::remove(ini.c_str());
  for (const TClient& c : kClients) std::remove(Scratch(std::string(c.name) + ".ini").c_str());
}

TEST(CrossConsole, ARefusedConnectionIsReportedThenTheSocketCloses) {
  // A port just handed out by the kernel and closed again: nobody listens there.
  const int port = EphemeralPort();
  for (const TClient& c : kClients) {
    SCOPED_TRACE(c.name);
    const std::string ini = Scratch(std::string(c.name) + "_refused.ini");
    TProcess client(c.exe, {"--console", "--ini", ini, "--server", "127.0.0.1", "--port",
                            std::to_string(port), "--click", "SendButton", "--quit-after", "300"});
    ASSERT_EQ(client.WaitExit(15000), 3) << client.Err();  // refused
    EXPECT_EQ(client.OutLines(),
              (std::vector<std::string>{"Can't connect, error #10061", "Disconnected"}));
    std::remove(ini.c_str());
  }
}

}  // namespace
}  // namespace nuv::test
