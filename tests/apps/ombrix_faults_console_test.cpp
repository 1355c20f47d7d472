// Ombrix as a process with its reading and fault options, against plain loopback peers:
// the bytes on the wire, their timing, how connections end, and the listener's pauses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ombrix_process.h"
#include "sensor/SensorRecord.h"
#include "sensor/SensorReply.h"

namespace nuv::test {
namespace {

// Each fixture test starts the Ombrix program with chosen options, sends this two-byte query
// through a blocking peer, and compares the reply, its timing or the end of the connection with
// what the option promises. Start sets the port, so it has to come before the first peer. Tests
// that loop over cases end the process and delete its ini file after each case, because their
// cases share one file name. The last two tests open no connection: they run the program to its
// exit and check the exit code and the output.
const std::string kQuery("\xBB\x82", 2);

// A reply is a record when a raw-receiving client frames it as one and it passes the check.
bool IsRecord(const std::string& reply) {
  std::uint8_t count = 0;
  return JudgeReply(reply, false) == rvReady &&
         CheckRecord(reply, TRecordForm::rfWithTerminator, count) == rcOk;
}

// Reading i of a record in sixteenths.
int Sixteenths(const std::string& record, std::size_t i) {
  // Readings follow the two query bytes and the probe count, two bytes each, high byte first. 0x01
  // 0x40 gives 320, or 20.00 degrees; the signed 16-bit cast turns 0xFF 0xFF into -1, or -0.0625
  // degrees.
  return static_cast<std::int16_t>((static_cast<std::uint8_t>(record[3 + 2 * i]) << 8) |
                                   static_cast<std::uint8_t>(record[4 + 2 * i]));
}

class OmbrixFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!ini.empty()) std::remove(ini.c_str());
  }
  // Ombrix with these options, listening; the test fails when it does not start.
  void Start(const std::vector<std::string>& options) {
    // The process id and the test's name keep test programs running side by side from sharing a
    // settings file.
    ini = testing::TempDir() + "ombrix_faults_" + std::to_string(getpid()) + "_" +
          testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
    ombrix = StartOmbrixProcess(ini, port, {}, options);
    ASSERT_TRUE(ombrix) << "Ombrix did not start";
  }

  std::string ini;
  int port = 0;
  std::unique_ptr<TProcess> ombrix;
};

// A record takes 3 + 2 * probes + 1 bytes: 6 for one probe, 20 for eight. The counter is the low
// byte of the third reading, so a single probe has none, and a set temperature takes its place.
// Temperatures go out in rounded sixteenths: 24.1 * 16 = 385.6 becomes 386, or 0x01 0x82.
TEST_F(OmbrixFaults, ReadingOptionsGiveTheirRecord) {
  const struct {
    std::vector<std::string> options;
    std::string record;
    int counterAt;  // the byte that holds the counter, -1 for none
  } cases[] = {
      {{"--probes", "1"}, std::string("\xBB\x82\x01\x01\x01\xFF", 6), -1},
      {{"--probes", "5"}, std::string("\xBB\x82\x05\x01\x01\x01\xFE\x01?\x01\x68\x01\x34\xFF", 14), 8},
      {{"--temperature", "20"}, std::string("\xBB\x82\x03\x01\x40\x01\x40\x01\x40\xFF", 10), -1},
      // Readings whose bytes are 0xFF and 0x82: a record still, whatever its framing
      // does to it in a client that ends records at 0xFF.
      {{"--temperature", "-0.0625", "--probes", "2"}, std::string("\xBB\x82\x02\xFF\xFF\xFF\xFF\xFF", 8), -1},
      {{"--temperature", "24.1", "--probes", "8"},
       std::string("\xBB\x82\x08") + std::string("\x01\x82\x01\x82\x01\x82\x01\x82", 8) +
           std::string("\x01\x82\x01\x82\x01\x82\x01\x82\xFF", 9),
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    Start(c.options);
    TBlockingPeer peer(port);
    ASSERT_TRUE(peer.Send(kQuery));
    std::string reply = peer.Read(c.record.size());
    EXPECT_TRUE(IsRecord(reply));
    if (c.counterAt >= 0) {
      // The counter depends on how long Ombrix has run, so it is checked by range and then masked,
      // which lets the whole record be compared as one string.
      EXPECT_GE(static_cast<std::uint8_t>(reply[c.counterAt]), 1);
      reply[c.counterAt] = '?';
    }
    EXPECT_EQ(reply, c.record);
    // The next case uses the same ini path: the old process has to be gone and its settings
    // deleted before Start runs again.
    ombrix.reset();
    std::remove(ini.c_str());
  }
}

TEST_F(OmbrixFaults, DriftMovesEachProbeSlowlyWithinABandAroundTheTemperature) {
  Start({"--drift", "--temperature", "20", "--probes", "3"});
  EXPECT_TRUE(TProcess::HasLine(ombrix->Out(), "Readings: 3 probes, 20.00 degrees, drifting"));
  TBlockingPeer peer(port);
  std::vector<std::vector<int>> seen(3);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(peer.Send(kQuery));
    const std::string reply = peer.Read(10);
    ASSERT_TRUE(IsRecord(reply));
    ASSERT_EQ(reply[2], 3);
    for (std::size_t p = 0; p < 3; ++p) seen[p].push_back(Sixteenths(reply, p));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::set<std::vector<int>> curves;
  bool moved = false;
  for (const std::vector<int>& probe : seen) {
    for (std::size_t i = 0; i < probe.size(); ++i) {
      // The band is 320 plus or minus 23.4 sixteenths, so 297 to 343: 1.4 degrees of drift and one
      // sixteenth for rounding.
      EXPECT_NEAR(probe[i], 20 * 16, 1.4 * 16 + 1);
      // Under a tenth of a degree in a third of a second.
      if (i > 0) {
        // A move of 0.1 degrees is 1.6 sixteenths and can show as 2 once both readings are
        // rounded.
        EXPECT_LE(std::abs(probe[i] - probe[i - 1]), 2) << i;
      }
    }
    // One moved probe is enough, since another may be back at its first value after three seconds.
    moved |= probe.front() != probe.back();
    curves.insert(probe);
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(curves.size(), 3u) << "each probe has a curve of its own";
}

// A split reply comes as 2, 7 and 1 bytes with 50 ms between them, so its last byte is at least
// 100 ms behind the query; a delay of 200 ms comes on top and makes that 300. The second query on
// the same connection shows that the fault holds for later replies too.
TEST_F(OmbrixFaults, SplitAndDelayTimeTheReply) {
  const struct {
    std::vector<std::string> options;
    int firstMs;  // the first byte comes no earlier
    int lastMs;   // the last byte comes no earlier
    bool pieces;
  } cases[] = {
      {{"--fault", "split"}, 0, 2 * 50, true},
      {{"--fault", "delay:300"}, 300, 300, false},
      {{"--fault", "split", "--fault", "delay:200"}, 200, 200 + 2 * 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    Start(c.options);
    TBlockingPeer peer(port);
    for (int query = 0; query < 2; ++query) {
      const auto sent = TClock::now();
      ASSERT_TRUE(peer.Send(kQuery));
      std::string reply;
      std::vector<std::size_t> cuts;  // where the receives ended
      int firstMs = -1, lastMs = -1;
      while (reply.size() < 10) {
        const std::string got = peer.ReadSome(2000);
        if (got.empty()) break;
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - sent).count());
        if (firstMs < 0) firstMs = ms;
        lastMs = ms;
        reply += got;
        // The total so far marks the cut: receives of 2, 7 and 1 bytes give 2, 9 and 10, and the
        // final 10 is dropped below as the reply's own end.
        cuts.push_back(reply.size());
      }
      ASSERT_TRUE(IsRecord(reply)) << reply.size();
      // Timers count in whole milliseconds: a little slack below.
      EXPECT_GE(firstMs, c.firstMs - 3);
      EXPECT_GE(lastMs, c.lastMs - 3);
      EXPECT_LT(lastMs, c.lastMs + 2000);
      // Receives may join pieces, never cut one: the cuts are those of the pieces.
      cuts.pop_back();
      for (const std::size_t at : cuts) EXPECT_TRUE(c.pieces && (at == 2 || at == 9)) << at;
      if (c.pieces) {
        // One cut is enough, because two of the three pieces may arrive joined.
        EXPECT_FALSE(cuts.empty()) << "the reply came in one piece";
      }
    }
    ombrix.reset();
    std::remove(ini.c_str());
  }
}

TEST_F(OmbrixFaults, SilentAcceptsAndNeverAnswers) {
  Start({"--fault", "silent"});
  EXPECT_TRUE(TProcess::HasLine(ombrix->Out(), "Fault: silent: queries are never answered"));
  TBlockingPeer peer(port);
  ASSERT_TRUE(peer.Send(kQuery));
  ASSERT_TRUE(peer.Send(kQuery));
  // The console line is UTF-8: 0xBB becomes C2 BB, and 0x82, a low quote in Windows-1252, becomes
  // E2 80 9A. Waiting for both lines first proves that the queries were read, so the silence
  // checked next is not mere slowness.
  EXPECT_TRUE(ombrix->WaitLine("Received from 127.0.0.1: '\xC2\xBB\xE2\x80\x9A'", 5000, 2));
  EXPECT_EQ(peer.ReadSome(700), "");
  EXPECT_EQ(peer.Error(), 0);
  EXPECT_FALSE(peer.WaitEof(100)) << "the connection stays open";
}

TEST_F(OmbrixFaults, GarbageIsNeverARecord) {
  Start({"--fault", "garbage"});
  TBlockingPeer peer(port);
  std::set<std::size_t> lengths;
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(peer.Send(kQuery));
    // Garbage ends at its only 0xFF.
    std::string reply;
    // The length is not known ahead, so reading goes on to the closing 0xFF; stopping earlier
    // would leave bytes to be taken for the next reply.
    while (reply.empty() || reply.back() != '\xFF') {
      const std::string got = peer.ReadSome(2000);
      ASSERT_FALSE(got.empty()) << "no whole reply";
      reply += got;
    }
    EXPECT_FALSE(IsRecord(reply));
    EXPECT_EQ(reply.find('\xBB'), std::string::npos);
    EXPECT_EQ(reply.find('\xFF'), reply.size() - 1);
    EXPECT_GE(reply.size(), 2u);
    EXPECT_LE(reply.size(), 17u);
    lengths.insert(reply.size());
  }
  // Lengths are random, so the fifteen replies need to show only three of the sixteen that 2 to 17
  // bytes allow.
  EXPECT_GE(lengths.size(), 3u) << "lengths vary";
}

TEST_F(OmbrixFaults, ResetAndCloseEndTheConnectionAfterNReplies) {
  const struct {
    const char* fault;
    int error;  // what the receive after the replies reports
    const char* line;
  } cases[] = {
      {"reset-after:2", ECONNRESET, "Fault: resetting client 127.0.0.1 after 2 replies"},
      {"close-after:2", 0, "Fault: closing client 127.0.0.1 after 2 replies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({"--fault", c.fault});
    // The second connection gets its two replies as well, which shows that replies are counted per
    // connection and that Ombrix keeps listening.
    for (int connection = 0; connection < 2; ++connection) {
      TBlockingPeer peer(port);
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer.Send(kQuery));
        EXPECT_TRUE(IsRecord(peer.Read(10)));
      }
      // A query after the last reply goes unanswered.
      peer.Send(kQuery);
      EXPECT_EQ(peer.Read(1, 2000), "");
      EXPECT_TRUE(peer.WaitEof(100));
      EXPECT_EQ(peer.Error(), c.error);
    }
    EXPECT_TRUE(ombrix->WaitLine(c.line, 5000, 2));
    EXPECT_TRUE(ombrix->WaitLine("There is now 0 clients connected.", 5000, 2));
    ombrix.reset();
    std::remove(ini.c_str());
  }
}

// The arguments are the length of the pause and the listening time before it: 1000 ms open, then
// 800 ms closed. The first peer has to be answered within that first second, and the refused
// attempt has to fall inside the pause.
TEST_F(OmbrixFaults, RefuseStopsListeningForAWhileThenListensAgainOnThePort) {
  Start({"--fault", "refuse:800:1000"});
  TBlockingPeer early(port);
  ASSERT_TRUE(early.Send(kQuery));
  EXPECT_TRUE(IsRecord(early.Read(10)));
  // The listener stops after a second; the connection is closed with it.
  EXPECT_TRUE(early.WaitEof(3000));
  EXPECT_EQ(early.Error(), 0);
  EXPECT_TRUE(ombrix->WaitLine("Fault: not listening for 800 ms; closing 1 clients"));
  errno = 0;
  const int refused = ConnectPromptly("127.0.0.1", port);
  // errno counts only after a failed call; a connection that succeeds yields 0 here and fails the
  // check.
  EXPECT_EQ(refused < 0 ? errno : 0, ECONNREFUSED);
  if (refused >= 0) ::close(refused);
  ASSERT_TRUE(ombrix->WaitLine("Fault: listening again", 3000));
  TBlockingPeer late(port);
  ASSERT_TRUE(late.Send(kQuery));
  EXPECT_TRUE(IsRecord(late.Read(10)));
}

TEST(OmbrixFaultOptions, HelpNamesEachOptionAndTheFramingLimit) {
  TProcess help(OMBRIX_EXE, {"--help"});
  EXPECT_EQ(help.WaitExit(10000), 0);
  for (const char* text : {"--probes N", "--temperature T", "--drift", "--fault KIND[:ARG]", "split",
                           "delay:MS", "silent", "garbage", "reset-after:N", "close-after:N",
                           "refuse[:MS[:EVERY]]", "0xFF or 0x82"})
    EXPECT_NE(help.Out().find(text), std::string::npos) << text;
}

// The values lie just outside a range (0 and 9 for 1 to 8), have a part missing or too many, or
// hold a wrong character, as '2O' does with its letter O. The pairs are faults that exclude each
// other or repeat.
TEST(OmbrixFaultOptions, BadValuesAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--fault", "bogus"},
       "--fault: 'bogus' is not a fault (split, delay:MS, silent, garbage, reset-after:N, "
       "close-after:N, refuse[:MS[:EVERY]])"},
      {{"--fault", "delay"}, "--fault delay: give it as delay:MS, not 'delay'"},
      {{"--fault", "delay:0"}, "--fault delay: '0' is not a number of milliseconds from 1 to 3600000"},
      {{"--fault", "split:2"}, "--fault split: give it as split, not 'split:2'"},
      {{"--fault", "refuse:1:2:3"}, "--fault refuse: give it as refuse[:MS[:EVERY]], not 'refuse:1:2:3'"},
      {{"--fault", "close-after:x"}, "--fault close-after: 'x' is not a number of replies from 1 to 1000000"},
      {{"--fault", "split", "--fault", "split"}, "--fault split given twice"},
      {{"--fault", "garbage", "--fault", "silent"},
       "--fault silent answers nothing: it does not go with garbage"},
      {{"--fault", "reset-after:1", "--fault", "close-after:1"},
       "--fault reset-after and close-after both end the connection: give one"},
      {{"--probes", "9"}, "--probes: '9' is not a number from 1 to 8"},
      {{"--probes", "0"}, "--probes: '0' is not a number from 1 to 8"},
      {{"--temperature", "400"}, "--temperature: '400' is not a number of degrees from -273 to 300"},
      {{"--temperature", "2O"}, "--temperature: '2O' is not a number of degrees from -273 to 300"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--console"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TProcess p(OMBRIX_EXE, args);
    EXPECT_EQ(p.WaitExit(10000), 2) << c.message;
    // Comparing the whole error output proves that one message and the hint are printed and
    // nothing else.
    EXPECT_EQ(p.Err(), std::string("Ombrix: ") + c.message + "\nTry 'Ombrix --help'.\n");
    EXPECT_EQ(p.Out(), "");
  }
}

}  // namespace
}  // namespace nuv::test
