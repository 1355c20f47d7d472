// The simulator's form under the offscreen platform, in one process, with plain loopback
// peers: the log lines, the client set-up, the answers, the counter, the ini file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QWidget>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nuv/IniFiles/IniFiles.h>
#include "Ombrix/Ombrix1.h"
#include <nuv/WSocket/WSocket.h>
#include "ombrix_gui_util.h"

namespace nuv::test {
namespace {

// Drives a real TOmbrixForm inside the test process: peers send bytes over loopback, and the tests
// look at the answers, the memo's log and the server's state. Form and peers share one thread, so
// waits have to run Qt's loop; a blocking wait would keep the form from answering. Many tests note
// the memo's line count before they act and search from there, so that older lines with the same
// text do not match. The exception type declared here is handed straight to the background
// exception handlers.
NUV_DECLARE_EXCEPTION(ETestError, Exception);

const std::string kQuery("\xBB\x82", 2);

// Builds the default ten-byte answer: three probes with the readings 0x0101, 0x01FE and 0x01
// followed by the counter as low byte, then the closing 0xFF.
std::string Record(std::uint8_t counter) {
  return std::string("\xBB\x82\x03\x01\x01\x01\xFE\x01", 8) + static_cast<char>(counter) + "\xFF";
}

std::string TempFile(const std::string& name) {
  return testing::TempDir() + "ombrix_gui_" + std::to_string(getpid()) + "_" + name;
}

// Port "0" lets the system pick a free one, so tests do not collide. The ini name and the port are
// set before Show, because showing the form places the window and begins the start-up that uses
// them.
std::unique_ptr<TOmbrixForm> StartOmbrix(const std::string& ini, const std::string& port = "0") {
  auto form = std::make_unique<TOmbrixForm>(nullptr);
  form->DoCreate();
  form->SetIniFileName(ini);
  form->SetListenPort(port);
  form->Show();
  return form;
}

class OmbrixGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ini = TempFile(testing::UnitTest::GetInstance()->current_test_info()->name());
    // A file left by an earlier run would bring its window placement along; without it each test
    // begins as a first start.
    std::remove(ini.c_str());
    form = StartOmbrix(ini);
    ASSERT_TRUE(WaitLine(form->DisplayMemo, "Waiting for clients..."));
    // The port is read only after the waiting line has appeared: before the server listens, the
    // system has not chosen one yet.
    port = std::stoi(form->WSocketServer1->GetXPort());
  }
  void TearDown() override {
    form.reset();
    std::remove(ini.c_str());
    // The application outlives the test, while a handler may hold references to the test's local
    // variables.
    Application->OnException = nullptr;
  }

  int Count() { return form->WSocketServer1->ClientCount(); }
  // A peer the server has made its client for (earlier peers may still be leaving).
  std::unique_ptr<TPeer> Connect() {
    // ClientCount would not do here: when one old peer leaves as the new one arrives, it stays the
    // same, while the running number still goes up by one.
    const int before = form->WSocketServer1->ClientNumber();
    auto peer = std::make_unique<TPeer>(port);
    EXPECT_TRUE(RunUntil([&] { return form->WSocketServer1->ClientNumber() == before + 1; }));
    return peer;
  }
  // The newest client.
  TOmbrixClient* LastClient() {
    // The server may hold clients of its base class, so the cast gives null for one that is not a
    // TOmbrixClient.
    return dynamic_cast<TOmbrixClient*>(form->WSocketServer1->Client(Count() - 1));
  }
  int Lines() { return form->DisplayMemo->Lines()->Count(); }
  bool WaitFrom(int from, const std::string& line) {
    return RunUntil([&] { return FindLine(form->DisplayMemo, line, from) >= 0; });
  }

  std::string ini;
  std::unique_ptr<TOmbrixForm> form;
  int port = 0;
};

TEST_F(OmbrixGui, StartsWithBannerHostAndAddressesThenListensOnAllAddresses) {
  std::string host;
  WSocket_Guarded_gethostname(host);
  TStrings* ips = LocalIPList();
  ASSERT_GE(ips->Count(), 1);
  // Only the first address carries the " IP: " label; further ones stand alone on their lines.
  // With three addresses this makes six expected lines, and nine in the memo with the three
  // version lines.
  std::vector<std::string> expected{" I am \"" + host + "\"", " IP: " + ips->Strings(0)};
  for (int i = 1; i < ips->Count(); ++i) expected.push_back(ips->Strings(i));
  expected.push_back("");  // the break after the last address
  expected.push_back("Waiting for clients...");

  const std::vector<std::string> lines = MemoLines(form->DisplayMemo);
  ASSERT_EQ(lines.size(), expected.size() + 3);
  // The version lines are matched by their beginnings only, so a new version number does not fail
  // the test.
  EXPECT_EQ(lines[0].rfind("Ombrix ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("WSocket ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("WSocketS ", 0), 0u) << lines[2];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), expected);

  EXPECT_EQ(form->Caption(), "OmbrixForm");
  EXPECT_EQ(form->ToolPanel->Align(), alTop);
  EXPECT_EQ(form->DisplayMemo->Align(), alClient);
  EXPECT_EQ(form->DisplayMemo->ScrollBars(), ssBoth);
  EXPECT_EQ(form->DisplayMemo->FontName(), "Courier New");
  TWSocketServer* server = form->WSocketServer1;
  EXPECT_EQ(server->State(), wsListening);
  EXPECT_EQ(server->Addr(), "0.0.0.0");
  EXPECT_EQ(server->Proto(), "tcp");
  EXPECT_EQ(server->Banner(), "Welcome to Ombrix");
  EXPECT_EQ(server->BannerTooBusy(), "Sorry, too many clients");
  EXPECT_EQ(server->MaxClients(), 0);
  EXPECT_FALSE(server->LineMode());
  EXPECT_TRUE(form->tiCounter->Enabled());
  EXPECT_EQ(form->tiCounter->Interval(), 1000u);
  // A fresh form is asked for the default port, since the fixture's form was given "0".
  EXPECT_EQ(TOmbrixForm(nullptr).ListenPort(), "5200");
}

TEST_F(OmbrixGui, ClientIsLoggedCountedAndSwitchedToLinesWithoutAGreeting) {
  const int from = Lines();
  auto peer = Connect();
  ASSERT_TRUE(WaitFrom(from, "There is now 1 clients connected."));
  EXPECT_EQ(MemoLines(form->DisplayMemo)[static_cast<std::size_t>(from)],
            "Client connected. Remote: 127.0.0.1/" + std::to_string(peer->LocalPort()) +
                " Local: 127.0.0.1/" + std::to_string(port));
  TOmbrixClient* c = LastClient();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Banner(), "");
  // The query's second byte doubles as the line end, so a complete query arrives as exactly one
  // line.
  EXPECT_EQ(c->LineEnd(), "\x82");
  EXPECT_TRUE(c->LineMode());
  EXPECT_TRUE(c->LineEdit());
  EXPECT_FALSE(c->LineEcho());
  EXPECT_EQ(c->LineLimit(), 80);
  // Times are in days, so the difference is multiplied by 86400 to compare seconds.
  EXPECT_LT(std::fabs(Now() - c->ConnectTime()) * 86400.0, 5.0);
  EXPECT_EQ(peer->Read(1, 150), "") << "the greeting was emptied";
}

TEST_F(OmbrixGui, QueryIsAnsweredWithTheRecordWhoseCounterMovesOnceASecond) {
  auto peer = Connect();
  const int from = Lines();
  ASSERT_TRUE(peer->Send(kQuery));
  const std::string first = peer->Read(10);
  ASSERT_EQ(first.size(), 10u);
  const auto c0 = static_cast<std::uint8_t>(first[8]);
  EXPECT_EQ(first, Record(c0));
  EXPECT_TRUE(WaitFrom(from, "Received from 127.0.0.1: '\xBB\x82'"));

  // The real one-second timer, then the same query again.
  ASSERT_TRUE(RunUntil([&] { return form->CounterByte() != c0; }, 2500));
  // Read returns everything received and not yet consumed. Without this the next Read(10) would be
  // content with the first answer and return it again.
  peer->Consume(10);
  ASSERT_TRUE(peer->Send(kQuery));
  // The next counter value wraps without touching 0 or 255: 5 gives 6, and 254 gives 254 % 254 + 1
  // = 1.
  EXPECT_EQ(peer->Read(10), Record(static_cast<std::uint8_t>(c0 % 254 + 1)));
}

TEST_F(OmbrixGui, CounterRunsFrom1To254AndStartsAgainNeverTaking00OrFF) {
  // The real timer is stopped so that its ticks cannot mix with the handler calls made by hand.
  // Starting at 1, 253 calls reach 254 and the next one returns to 1.
  form->tiCounter->SetEnabled(false);
  form->SetCounterByte(1);
  for (int tick = 1; tick <= 253; ++tick) {
    form->tiCounterTimer(form->tiCounter);
    ASSERT_EQ(form->CounterByte(), tick + 1);
  }
  form->tiCounterTimer(form->tiCounter);
  EXPECT_EQ(form->CounterByte(), 1);
  form->SetCounterByte(0xFE);
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(kQuery));
  EXPECT_EQ(peer->Read(10), Record(0xFE));
}

struct LineCase {
  const char* name;
  std::vector<std::string> pieces;  // sent with a pause between them
  std::vector<std::string> logged;  // the lines as received, after editing
  int answers;
};

// The backspace cases show that editing comes before the comparison: BB 08 BB 82 loses its first
// byte and is a query again. A tab at the start of a line turns into eight spaces. The limit of 80
// does not count the line end, so 80 letters and 0x82 still pass as a line.
TEST_F(OmbrixGui, OnlyTheExactQueryLineIsAnsweredAndEveryLineIsLogged) {
  const std::string eighty(80, 'a');
  const LineCase cases[] = {
      {"query in two reads", {"\xBB", "\x82"}, {kQuery}, 1},
      {"two queries in one read", {kQuery + kQuery}, {kQuery, kQuery}, 2},
      {"backspace edits the line", {"\xBB\x08\xBB\x82"}, {kQuery}, 1},
      {"backspace erases a byte of an earlier read", {"\xBB", "\x08\xBB\x82"}, {kQuery}, 1},
      {"backspace first removes nothing", {"\x08\xBB\x82"}, {kQuery}, 1},
      {"other text", {"hello\x82"}, {"hello\x82"}, 0},
      {"a byte before the query", {"x\xBB\x82"}, {"x\xBB\x82"}, 0},
      {"tab becomes spaces", {"\t\x82"}, {"        \x82"}, 0},
      {"eighty bytes and the line end", {eighty + "\x82"}, {eighty + "\x82"}, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Connect();
    const int from = Lines();
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // The pause runs the form's loop, so the first piece is read on its own and the line has to
      // be put together across two reads.
      if (i > 0) RunFor(40);
      ASSERT_TRUE(peer->Send(c.pieces[i]));
    }
    ASSERT_TRUE(RunUntil([&] {
      return LinesStarting(form->DisplayMemo, "Received from ", from).size() == c.logged.size();
    }));
    std::vector<std::string> want;
    for (const std::string& l : c.logged) want.push_back("Received from 127.0.0.1: '" + l + "'");
    EXPECT_EQ(LinesStarting(form->DisplayMemo, "Received from ", from), want);
    std::string replies;
    // Only the length of these records is compared below, so a counter tick between the answer and
    // this line does no harm.
    for (int i = 0; i < c.answers; ++i) replies += Record(form->CounterByte());
    EXPECT_EQ(peer->Read(replies.size()).size(), replies.size());
    // Asking for one byte more than expected makes Read wait its full 60 ms, which gives a surplus
    // answer time to show up.
    EXPECT_EQ(peer->Read(replies.size() + 1, 60).size(), replies.size()) << "nothing more";
  }
}

TEST_F(OmbrixGui, EightyOneBytesWithoutLineEndCloseTheClient) {
  auto peer = Connect();
  const int from = Lines();
  ASSERT_TRUE(peer->Send(std::string(80, 'x')));
  // The form needs loop time to take in the 80 bytes; otherwise the check below would pass before
  // they were even read.
  RunFor(60);
  EXPECT_EQ(FindLine(form->DisplayMemo, "Line limit exceeded from 127.0.0.1. Closing.", from), -1)
      << "80 bytes may wait for their line end";
  ASSERT_TRUE(peer->Send("x"));
  EXPECT_TRUE(peer->WaitEof());
  ASSERT_TRUE(WaitFrom(from, "There is now 0 clients connected."));
  const std::vector<std::string> lines = MemoLines(form->DisplayMemo);
  // The whole rest of the log is compared, so the order counts too: the reason, the leaving
  // client, then the new count.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + from, lines.end()),
            (std::vector<std::string>{"Line limit exceeded from 127.0.0.1. Closing.",
                                      "Client disconnecting: 127.0.0.1   Duration: 00:00:00",
                                      "There is now 0 clients connected."}));
  EXPECT_EQ(LinesStarting(form->DisplayMemo, "Received from ", from).size(), 0u);
}

TEST_F(OmbrixGui, TwoClientsAreCountedAndTheLeavingOneIsLoggedWithItsDuration) {
  auto first = Connect();
  auto second = Connect();
  EXPECT_GE(FindLine(form->DisplayMemo, "There is now 2 clients connected."), 0);
  // Taken after both have connected, because the first connection already logged "There is now 1
  // clients connected." and that line would match at once.
  const int from = Lines();
  first->Close();
  ASSERT_TRUE(WaitFrom(from, "There is now 1 clients connected."));
  EXPECT_EQ(MemoLines(form->DisplayMemo)[static_cast<std::size_t>(from)],
            "Client disconnecting: 127.0.0.1   Duration: 00:00:00");
  EXPECT_EQ(Count(), 1);
  // The one left is still served.
  ASSERT_TRUE(second->Send(kQuery));
  EXPECT_EQ(second->Read(10).size(), 10u);
}

TEST_F(OmbrixGui, DestroyingTheFormEndsEveryConnectionWithoutDisconnectLines) {
  auto first = Connect();
  auto second = Connect();
  // Replaces the form's own handler: if the server still reports a leaving client while the form
  // is destroyed, the test fails.
  form->WSocketServer1->OnClientDisconnect = [](TObject*, TWSocketClient*, WORD) {
    ADD_FAILURE() << "no disconnect line while the form goes";
  };
  form.reset();
  EXPECT_TRUE(first->WaitEof());
  EXPECT_TRUE(second->WaitEof());
}

TEST_F(OmbrixGui, AConnectionOfMoreThanADayShowsItsTotalHours) {
  auto peer = Connect();
  // 25 hours and 0.3 s ago: the few milliseconds of the test stay inside the second.
  LastClient()->SetConnectTime(Now() - (25 * 3600 + 0.3) / 86400.0);
  const int from = Lines();
  peer->Close();
  EXPECT_TRUE(WaitFrom(from, "Client disconnecting: 127.0.0.1   Duration: 25:00:00"));
}

// The time is rounded to milliseconds first and then cut to whole seconds: 59.999 stays at 59,
// while 59.9996 becomes 60.000 and shows a full minute. Hours do not wrap at 24 and may take three
// digits; a negative duration shows as zero.
TEST(OmbrixDuration, HoursRunOnPastADay) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},         {59.999, "00:00:59"},       {59.9996, "00:01:00"},
      {3723, "01:02:03"},      {86399, "23:59:59"},        {90000, "25:00:00"},
      {360000, "100:00:00"},   {-5, "00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.seconds / 86400.0), c.text) << c.seconds;
}

TEST_F(OmbrixGui, ClientExceptionAbortsTheClientAndServerExceptionKeepsListening) {
  auto peer = Connect();
  const int from = Lines();
  ETestError clientError("boom");
  // The handlers are called directly, so no real failure has to be provoked. A client's error ends
  // that client alone; the server's error is only logged, and a new peer is still answered.
  LastClient()->HandleBackGroundException(clientError);
  EXPECT_TRUE(peer->WaitEof());
  ASSERT_TRUE(WaitFrom(from, "There is now 0 clients connected."));
  EXPECT_EQ(MemoLines(form->DisplayMemo)[static_cast<std::size_t>(from)],
            "Client exception occured: ETestError: boom");

  ETestError serverError("bang");
  form->WSocketServer1->HandleBackGroundException(serverError);
  EXPECT_GE(FindLine(form->DisplayMemo, "Server exception occured: ETestError: bang", from), 0);
  EXPECT_EQ(form->WSocketServer1->State(), wsListening);
  auto next = Connect();
  ASSERT_TRUE(next->Send(kQuery));
  EXPECT_EQ(next->Read(10).size(), 10u);
}

TEST_F(OmbrixGui, PortInUseEndsTheStartUpWithTheErrorReport) {
  std::string report;
  Application->OnException = [&](TObject*, Exception& e) {
    report = std::string(e.ClassName()) + ": " + e.Message();
  };
  const std::string ini2 = ini + "_2";
  auto second = StartOmbrix(ini2, std::to_string(port));
  // The bind error arrives through the application's handler and not as an exception from
  // StartOmbrix, so the test has to wait for it. 10048 is the Windows socket code for an address
  // in use.
  ASSERT_TRUE(RunUntil([&] { return !report.empty(); }));
  EXPECT_EQ(report, "ESocketException: Address already in use (#10048 in Bind)");
  // Gives a start-up that wrongly went on after the error time to log its waiting line.
  RunFor(30);
  EXPECT_EQ(FindLine(second->DisplayMemo, "Waiting for clients..."), -1);
  EXPECT_EQ(LinesStarting(second->DisplayMemo, " I am ").size(), 1u);
  EXPECT_FALSE(Application->Terminated()) << "the window stays, as after any error box";
  second.reset();
  std::remove(ini2.c_str());
}

// Positions are checked on the window as shown (its frame's top left corner).
TEST_F(OmbrixGui, FirstStartCentresTheWindowAndClosingKeepsThePlacement) {
  const std::string path = ini + "_place";
  std::remove(path.c_str());
  auto first = std::make_unique<TOmbrixForm>(nullptr);
  first->DoCreate();
  // Checked before the loop runs again, so no timer tick can have moved the counter yet.
  EXPECT_EQ(first->CounterByte(), 1);
  first->SetIniFileName(path);
  first->SetListenPort("0");
  first->Show();
  // floor matters on a screen smaller than the window: a width of 639 gives -0.5 and so -1, where
  // integer division would give 0.
  const QPoint centre(static_cast<int>(std::floor((Screen->Width() - 640) / 2.0)),
                      static_cast<int>(std::floor((Screen->Height() - 420) / 2.0)));
  EXPECT_EQ(first->Widget()->frameGeometry().topLeft(), centre);
  EXPECT_EQ(first->Widget()->size(), QSize(640, 420));
  first->SetLeft(11);
  first->SetTop(22);
  first->SetWidth(500);
  first->SetHeight(300);
  // Closing writes the placement, so the file can be read while the form object still exists. The
  // four values differ, so a mix-up of keys would show.
  first->Close();
  {
    TNuvUtf8IniFile file(path, false);
    // The default of -1 stands for a missing key and matches none of the values set above.
    EXPECT_EQ(file.ReadInteger("WindowOmbrix", "Top", -1), 22);
    EXPECT_EQ(file.ReadInteger("WindowOmbrix", "Left", -1), 11);
    EXPECT_EQ(file.ReadInteger("WindowOmbrix", "Width", -1), 500);
    EXPECT_EQ(file.ReadInteger("WindowOmbrix", "Height", -1), 300);
  }
  first.reset();
  auto again = StartOmbrix(path);
  EXPECT_EQ(again->Widget()->frameGeometry().topLeft(), QPoint(11, 22));
  EXPECT_EQ(again->Widget()->size(), QSize(500, 300));
  again.reset();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace nuv::test

// The tests need a main of their own, since the platform has to be chosen before the single
// application object is made, and that object has to outlast them all.
int main(int argc, char** argv) { return nuv::test::RunGuiTests(argc, argv, "ombrix_gui_test"); }
