// Ombrix with few descriptors and a burst of clients: it turns the surplus away at once,
// stays idle, logs one line for each time it runs out, and serves again when clients
// leave.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix_process.h"
#include "process_cpu.h"

namespace nuv::test {
namespace {

#ifdef OMBRIX_EXE

constexpr int kLimit = 64;
const std::string kQuery("\xBB\x82", 2);
const std::string kOutOfDescriptors =
    "Server exception occured: ESocketException: Too many open files (#10024 in Accept)";

void LimitDescriptors() {
  const rlimit limit{kLimit, kLimit};
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool Served(TBlockingPeer& peer) { return peer.Send(kQuery) && peer.Read(10, 2000).size() == 10; }

int CountStarting(const std::string& out, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : TProcess::Split(out)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

using TPeerList = std::vector<std::unique_ptr<TBlockingPeer>>;

// A burst of n connections, then each one sorted by what it gets for a query within 3 s:
// the reply (served), the end of the stream (turned away), or nothing (left waiting).
struct TBurst {
  TPeerList served;
  int turnedAway = 0;
  int waiting = 0;
};
void Burst(int port, int n, TBurst& b) {
  TPeerList burst;
  for (int i = 0; i < n; ++i) burst.push_back(std::make_unique<TBlockingPeer>(port));
  for (auto& p : burst) p->Send(kQuery);
  const auto end = TClock::now() + std::chrono::seconds(3);
  for (auto& p : burst) {
    if (p->Read(10, MsLeft(end)).size() == 10)
      b.served.push_back(std::move(p));
    else if (p->WaitEof(0))
      ++b.turnedAway;
    else
      ++b.waiting;
  }
}

TEST(OmbrixAtTheDescriptorLimit, TurnsTheSurplusAwayIdleWithOneLinePerEpisodeAndServesAgain) {
  const std::string ini =
      testing::TempDir() + "ombrix_fd_limit_" + std::to_string(getpid()) + ".ini";
  int port = 0;
  auto ombrix = StartOmbrixProcess(ini, port, {}, {}, &LimitDescriptors);
  ASSERT_TRUE(ombrix) << "Ombrix did not start";

  TBurst b;
  Burst(port, 2 * kLimit, b);
  EXPECT_GT(b.served.size(), 20u);
  EXPECT_GT(b.turnedAway, 20);
  ASSERT_EQ(b.waiting, 0);
  ASSERT_TRUE(ombrix->WaitLine(kOutOfDescriptors));

  // Clients keep arriving: each is closed at once and Ombrix stays idle.
  const long before = ProcessCpuTicks(ombrix->Pid());
  const auto start = TClock::now();
  for (int i = 0; i < 15; ++i) {
    TBlockingPeer late(port);
    EXPECT_TRUE(late.WaitEof(1000)) << "newcomer " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  EXPECT_LT(CoreShare(before, ProcessCpuTicks(ombrix->Pid()), seconds), 0.25) << "of a core";

  // Five leave: a later client is served.
  b.served.erase(b.served.begin(), b.served.begin() + 5);
  ASSERT_TRUE(ombrix->WaitOut(
      [](const std::string& out) { return CountStarting(out, "Client disconnecting: ") >= 5; },
      5000));
  TBlockingPeer later(port);
  EXPECT_TRUE(Served(later));

  // Running out again is a second episode with its own line.
  Burst(port, 10, b);
  ASSERT_TRUE(ombrix->WaitLine(kOutOfDescriptors, 5000, 2));

  // All leave; Ombrix ends as usual (it writes its ini file, which takes a descriptor).
  b.served.clear();
  later.Close();
  ASSERT_TRUE(ombrix->WaitLine("There is now 0 clients connected.", 5000));
  ombrix->Signal(SIGTERM);
  EXPECT_EQ(ombrix->WaitExit(10000), 0);
  EXPECT_EQ(ombrix->Err(), "");
  EXPECT_EQ(TProcess::CountLines(ombrix->Out(), kOutOfDescriptors), 2);
  // Beside the lines of each client, only the start-up's and the two reports.
  int others = 0;
  for (const std::string& line : ombrix->OutLines()) {
    bool perClient = false;
    for (const char* prefix : {"Client connected. ", "There is now ", "Received from ",
                               "Client disconnecting: "})
      perClient |= line.rfind(prefix, 0) == 0;
    others += perClient ? 0 : 1;
  }
  EXPECT_LT(others, 16);
  std::remove(ini.c_str());
}

#endif

}  // namespace
}  // namespace nuv::test
