// The synchronous helpers: waits that end on the flag, on the time limit and on
// termination, with the socket's own events running inside the wait.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "WSocket/SocketFixture.h"
#include <nuv/WSocket/TWSocket.h>

namespace nuv::test {
namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 499.9 ms counts as 499 and a wait that ends early can't pass a 500
// ms minimum.
long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(SyncWait, FlagAlreadyTrueReturnsAtOnceWithoutPumping) {
  TWSocket s(nullptr);
  int bg = 0;
  s.OnBgException = [&](TObject*, Exception&, bool& canClose) {
    ++bg;
    canClose = false;
  };
  // Posted, not sent: the handler can run only once something pumps this thread's queue, so a
  // count still at 0 after the wait shows it did not pump.
  PostMessage(s.Handle(), s.MsgTestException(), 0, 0);
  bool done = true;
  EXPECT_EQ(s.WaitUntilDone(done), 0);
  EXPECT_EQ(bg, 0) << "the queued message must not have run";
  // Pumping now proves the message really was queued; without this the zero above could pass for
  // the wrong reason.
  PumpUntil([&] { return bg == 1; }, 1000);
  EXPECT_EQ(bg, 1);
}

TEST(SyncWait, StartAndWaitRunsTheSocketsEventsUntilTheFlag) {
  TLoopbackServer server;
  TWSocket s(nullptr);
  s.SetAddr("127.0.0.1");
  s.SetPort(server.Port());
  s.SetSyncTimeout(5000);
  bool done = true;  // cleared by StartAndWait
  // A failed connect leaves done false, so the wait runs on to its 5000 ms limit instead of
  // returning 0.
  s.OnSessionConnected = [&](TObject*, WORD err) { done = err == 0; };
  EXPECT_EQ(s.StartAndWait([&] { s.Connect(); }, done), 0);
  EXPECT_EQ(s.State(), wsConnected);
}

struct GiveUpCase {
  const char* name;
  int timeout;
  bool terminated;     // the socket's Terminated flag
  bool appTerminated;  // the application is terminating
  long minMs;
};

TEST(SyncWait, GivesUpWith12001) {
  const GiveUpCase cases[] = {
      {"time limit", 500, false, false, 500},
      {"socket terminated, no limit", 0, true, false, 0},
      {"application terminating, no limit", 0, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TWSocket s(nullptr);
    s.SetSyncTimeout(c.timeout);
    s.SetTerminated(c.terminated);
    SetApplicationTerminated(c.appTerminated);
    bool done = true;
    const auto start = Clock::now();
    // With no start action nothing ever sets done, so only the limit or a termination flag can end
    // the wait.
    const int r = s.StartAndWait(nullptr, done);
    const long ms = MsSince(start);
    // Reset in each pass, or the next case would start with the application already terminating.
    SetApplicationTerminated(false);
    EXPECT_EQ(r, SyncTimeoutError);
    EXPECT_FALSE(done);
    EXPECT_GE(ms, c.minMs);
    // The 500 ms case must end within 500 to 2499 ms, the others below 2000.
    EXPECT_LT(ms, c.minMs + 2000);
  }
}

TEST(SyncWait, QuitMessageSeenByThePumpEndsAWaitWithoutLimit) {
  TWSocket s(nullptr);
  PostQuitMessage(0);
  bool done = false;
  EXPECT_EQ(s.WaitUntilDone(done), SyncTimeoutError);
  SetApplicationTerminated(false);
}

}  // namespace
}  // namespace nuv::test
