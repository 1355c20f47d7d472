// Kelvo1's windows under the offscreen platform, in one process, against a scripted
// sensor on loopback: clicks through the forms layer, memo lines and button states.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nuv/IniFiles/IniFiles.h>
#include "Kelvo1/Kelvo1u1.h"
#include "Kelvo1/Kelvo1uAbt.h"
#include "ScriptedSensor.h"
#include "ombrix_gui_util.h"

namespace nuv::test {
namespace {

using TLines = std::vector<std::string>;

// The two lines of a record that failed the check with this code.
TLines BadRecord(int code) {
  const std::string line = "B:One or more errors seen in record. One was error ID " +
                           std::to_string(code);
  std::string dump;
  char hex[4];
  for (const char c : "D:" + line) {
    std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(c));
    dump += hex;
  }
  return {line, dump};
}

TLines operator+(TLines a, const TLines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TLines Repeat(const TLines& lines, int times) {
  TLines out;
  for (int i = 0; i < times; ++i) out = out + lines;
  return out;
}

const std::string kImpossible = "B:Impossible data received";

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Kelvo1Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    std::remove(DefaultIniFileName().c_str());
    form = NewForm();
  }
  void TearDown() override {
    form.reset();
    std::remove(DefaultIniFileName().c_str());
  }

  // As the start-up makes it: created, then shown.
  static std::unique_ptr<TKelvo1f1> NewForm() {
    auto f = std::make_unique<TKelvo1f1>(nullptr);
    f->DoCreate();
    f->Show();
    return f;
  }

  TLines Lines() const { return MemoLines(form->DisplayMemo); }
  int LineCount() const { return form->DisplayMemo->Lines()->Count(); }
  bool WaitForLines(int n) {
    return RunUntil([&] { return LineCount() >= n; });
  }

  void AimAt(const std::string& port) {
    ASSERT_TRUE(form->ServerEdit->UserSetText("127.0.0.1"));
    ASSERT_TRUE(form->PortEdit->UserSetText(port));
  }
  // Send, and the first reply shown.
  void Connect(TScriptedSensor& sensor) {
    AimAt(sensor.PortText());
    ASSERT_TRUE(form->SendButton->UserClick());
    ASSERT_TRUE(WaitForLines(1)) << "no reply shown";
  }

  // Send, Disconnect and the auto-read button, enabled or not, and the auto-read
  // button's caption and the timer: a row of the window's state table.
  struct TState {
    bool send, disconnect, readAgain;
    std::string caption;
    bool timer;
    bool operator==(const TState&) const = default;
    friend void PrintTo(const TState& t, std::ostream* os) {
      *os << "Send " << t.send << ", Disconnect " << t.disconnect << ", auto-read " << t.readAgain
          << " \"" << t.caption << "\", timer " << t.timer;
    }
  };
  TState State() const {
    return {form->SendButton->Enabled(), form->DisconnectButton->Enabled(),
            form->buReadAgain->Enabled(), form->buReadAgain->Caption(),
            form->tiReadAgain->Enabled()};
  }
  static inline const TState kNotConnected{true, false, false, "Start auto-read", false};
  static inline const TState kConnecting{false, false, false, "Start auto-read", false};
  static inline const TState kConnected{true, true, true, "Start auto-read", false};

  std::unique_ptr<TKelvo1f1> form;
};

TEST_F(Kelvo1Gui, StartsAsTheTableSays) {
  EXPECT_EQ(form->Caption(), "Kelvo1: Adapted NUV demo \"Client\". ver: 24 Sep 2011");
  EXPECT_EQ(State(), kNotConnected);
  EXPECT_EQ(form->tiReadAgain->Interval(), 2000u);
  EXPECT_EQ(form->ServerEdit->Text(), "localhost");
  EXPECT_EQ(form->PortEdit->Text(), "telnet");
  EXPECT_EQ(form->Label1->Caption(), "Port");
  EXPECT_EQ(form->Label2->Caption(), "Server");
  EXPECT_EQ(form->SendButton->Caption(), "&Send");
  EXPECT_TRUE(form->SendButton->Default());
  EXPECT_TRUE(form->SendButton->Focused());
  EXPECT_EQ(form->DisconnectButton->Caption(), "&Disconnect");
  EXPECT_EQ(form->Button1->Caption(), "&About");
  EXPECT_EQ(form->buClearMemo->Caption(), "&Clear data");
  EXPECT_EQ(form->buQuit->Caption(), "&Quit");
  EXPECT_NE(form->Label3->Caption().find("Nuv"), std::string::npos);
  EXPECT_EQ(form->DisplayMemo->ScrollBars(), ssBoth);
  EXPECT_EQ(form->IniFileName(), DefaultIniFileName());

  TWSocket& s = *form->CliSocket;
  EXPECT_TRUE(s.LineMode());
  EXPECT_EQ(s.LineEnd(), "\xFF");
  EXPECT_FALSE(s.LineEcho());
  EXPECT_FALSE(s.LineEdit());
  EXPECT_EQ(s.KeepAliveOnOff(), wsKeepAliveOnSystem);

  // The memo is cleared on the first show only.
  auto f = std::make_unique<TKelvo1f1>(nullptr);
  f->DoCreate();
  f->DisplayMemo->Lines()->Add("before the first show");
  f->Show();
  EXPECT_EQ(f->DisplayMemo->Lines()->Count(), 0);
  f->DisplayMemo->Lines()->Add("kept");
  f->Hide();
  f->Show();
  EXPECT_EQ(f->DisplayMemo->Lines()->Count(), 1);
}

TEST_F(Kelvo1Gui, SendAsksAgainWhileConnectedAndDisconnectCloses) {
  TScriptedSensor sensor;
  sensor.Push(SimulatorRecord(5));
  sensor.Push(SimulatorRecord(6));
  sensor.SetFallback(SimulatorRecord(7));

  AimAt(sensor.PortText());
  ASSERT_TRUE(form->SendButton->UserClick());
  EXPECT_EQ(State(), kConnecting);
  EXPECT_EQ(form->CliSocket->LineLimit(), 44);
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_EQ(State(), kConnected);

  ASSERT_TRUE(form->SendButton->UserClick());
  ASSERT_TRUE(WaitForLines(2));
  EXPECT_EQ(Lines(), (TLines{"G:03 +016.06 +031.87 +016.31", "G:03 +016.06 +031.87 +016.37"}));
  EXPECT_EQ(sensor.Connections(), 1) << "asked again on the same connection";
  EXPECT_EQ(sensor.Requests(), (TLines{"\xBB\x82", "\xBB\x82"}));

  ASSERT_TRUE(form->DisconnectButton->UserClick());
  ASSERT_TRUE(WaitForLines(3));
  EXPECT_EQ(Lines().back(), "Disconnected");
  EXPECT_EQ(State(), kNotConnected);

  // The next Send connects again.
  ASSERT_TRUE(form->SendButton->UserClick());
  ASSERT_TRUE(WaitForLines(4));
  EXPECT_EQ(Lines().back(), "G:03 +016.06 +031.87 +016.43");
  EXPECT_EQ(sensor.Connections(), 2);
}

TEST_F(Kelvo1Gui, AutoReadAsksEveryIntervalUntilSwitchedOffOrClosed) {
  TScriptedSensor sensor;
  sensor.SetFallback(SimulatorRecord(5));
  Connect(sensor);

  ASSERT_TRUE(form->buReadAgain->UserClick());
  EXPECT_EQ(State(), (TState{true, true, true, "Stop auto-read", true}));
  EXPECT_EQ(form->tiReadAgain->Interval(), 2000u);
  RunFor(100);
  EXPECT_EQ(sensor.Queries(), 1) << "switching on does not send at once";

  // Driven with a short interval: the timer's query goes through Send.
  form->tiReadAgain->SetInterval(20);
  ASSERT_TRUE(RunUntil([&] { return sensor.Queries() >= 3 && LineCount() >= 3; }));
  EXPECT_EQ(sensor.Connections(), 1);

  ASSERT_TRUE(form->buReadAgain->UserClick());
  EXPECT_EQ(State(), kConnected);
  RunFor(60);  // a query sent just before may still be answered
  const int queries = sensor.Queries();
  RunFor(100);
  EXPECT_EQ(sensor.Queries(), queries) << "switched off";

  // The peer closing while auto-read is on switches it off.
  ASSERT_TRUE(form->buReadAgain->UserClick());
  ASSERT_TRUE(form->tiReadAgain->Enabled());
  sensor.DropClients();
  ASSERT_TRUE(RunUntil([&] { return Lines().back() == "Disconnected"; }));
  EXPECT_EQ(State(), kNotConnected);
}

TEST_F(Kelvo1Gui, RefusedConnectionIsReportedAndSendStaysReady) {
  TRefusedPort refused;
  AimAt(refused.PortText());
  ASSERT_TRUE(form->SendButton->UserClick());
  ASSERT_TRUE(WaitForLines(2));
  RunFor(30);
  EXPECT_EQ(Lines(), (TLines{"Can't connect, error #10061", "Disconnected"}));
  EXPECT_EQ(State(), kNotConnected);
}

// A port that does not resolve fails in Connect itself: reported as an exception, with
// Send still enabled for the corrected port.
TEST_F(Kelvo1Gui, PortThatDoesNotResolveLeavesSendEnabled) {
  std::vector<std::string> reports;
  Application->OnException = [&](TObject*, Exception& e) {
    reports.push_back(std::string(e.ClassName()) + ": " + e.Message());
  };
  TScriptedSensor sensor;
  sensor.SetFallback(SimulatorRecord(5));
  AimAt("no-such-service");
  ASSERT_TRUE(form->SendButton->UserClick());
  Application->OnException = nullptr;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("ESocketException: ", 0), 0u) << reports[0];
  EXPECT_EQ(State(), kNotConnected);

  ASSERT_TRUE(form->PortEdit->UserSetText(sensor.PortText()));
  ASSERT_TRUE(form->SendButton->UserClick());
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_EQ(Lines(), (TLines{"G:03 +016.06 +031.87 +016.31"}));
}

TEST_F(Kelvo1Gui, FailedQueryIsShownWithTheExceptionsClass) {
  form->SendQuery();  // not connected
  ASSERT_EQ(LineCount(), 1);
  EXPECT_EQ(Lines()[0].rfind("ESocketException: ", 0), 0u) << Lines()[0];
  EXPECT_EQ(State(), kNotConnected);
}

// Replies the simulator never sends, each to one query of a fresh window.
struct TReplyCase {
  const char* name;
  TSensorReply reply;
  TLines lines;
};

TEST_F(Kelvo1Gui, RepliesAreFramedByTheLineEnd) {
  const std::string sim5 = SimulatorRecord(5);
  const TReplyCase cases[] = {
      {"whole", {{0, sim5}}, {"G:03 +016.06 +031.87 +016.31"}},
      {"split 1 + 9", {{0, sim5.substr(0, 1)}, {30, sim5.substr(1)}},
       {"G:03 +016.06 +031.87 +016.31"}},
      {"split 3 + 7", {{0, sim5.substr(0, 3)}, {30, sim5.substr(3)}},
       {"G:03 +016.06 +031.87 +016.31"}},
      {"two records in one piece", {{0, sim5 + SimulatorRecord(6)}},
       {"G:03 +016.06 +031.87 +016.31", "G:03 +016.06 +031.87 +016.37"}},
      {"0x00 bytes", {{0, SensorRecord({0x0000, 0x00F0, 0x0001})}},
       {"G:03 +000.00 +015.00 +000.06"}},
      {"count of 9",
       {{0, SensorRecord({0x0010, 0x0020, 0x0030, 0x0040, 0x0050, 0x0060, 0x0070, 0x0080,
                          0x0168})}},
       {"G:09 +001.00 +002.00 +003.00 +004.00 +005.00 +006.00 +007.00 +008.00 +022.50"}},
      {"negative", {{0, SensorRecord({0xFE70, 0xF830, 0xFE0C})}},
       {"G:03 -025.00 -125.00 -031.25"}},
      // Magnitudes above 5242 no longer fit the hundredths in 16 bits.
      {"out of range", {{0, SensorRecord({0x147A, 0x147B, 0xEB85, 0x7FFE, 0x8000})}},
       {"G:05 +327.62 +327.68 -327.68 +2047.87 -2048.00"}},
      // 0xFF ends the line: the part before it fails with code 4, the rest with code 1.
      {"0xFF in a reading", {{0, SensorRecord({0x0101, 0x00FF, 0x0102})}},
       BadRecord(4) + BadRecord(1)},
      // -1.00 degree is 0xFFF0: its high byte ends the line.
      {"0xFF as a high byte", {{0, SensorRecord({0x0168, 0xFFF0})}},
       BadRecord(4) + BadRecord(1)},
      // 0x7FFF ends in 0xFF: a line of 4 bytes, then an empty one.
      {"0x7FFF", {{0, SensorRecord({0x7FFF})}}, BadRecord(1) + BadRecord(1)},
      {"count of 0xFF", {{0, std::string("\xBB\x82\xFF", 3)}}, BadRecord(1)},
      {"bad first marker", {{0, "\xBC\x82\x01\x01\x68\xFF"}}, BadRecord(2)},
      {"bad second marker", {{0, "\xBB\x83\x01\x01\x68\xFF"}}, BadRecord(3)},
      {"count too high", {{0, "\xBB\x82\x02\x01\x68\xFF"}}, BadRecord(4)},
      // More than 44 bytes without a line end are dropped; the next line stands alone.
      {"line limit", {{0, std::string(50, 'A')}, {50, SimulatorRecord(7)}},
       {"G:03 +016.06 +031.87 +016.43"}},
      // One reply's worth is the longest line and its end, 45 bytes: 4 records and 5
      // empty lines fill it; a byte more is said once, and the rest of the reply dropped.
      {"a reply's worth of lines",
       {{0, sim5 + SimulatorRecord(6) + SimulatorRecord(7) + SimulatorRecord(8) +
                std::string(5, '\xFF')}},
       TLines{"G:03 +016.06 +031.87 +016.31", "G:03 +016.06 +031.87 +016.37",
              "G:03 +016.06 +031.87 +016.43", "G:03 +016.06 +031.87 +016.50"} +
           Repeat(BadRecord(1), 5)},
      {"line ends streaming on",
       {{0, sim5 + std::string(100, '\xFF')},
        {20, SimulatorRecord(6)},
        {20, std::string(3000, '\xFF')}},
       TLines{"G:03 +016.06 +031.87 +016.31"} + Repeat(BadRecord(1), 35) + TLines{kImpossible}},
      // What is held when the peer closes is offered as a last line.
      {"cut by a close", {{0, "\xBB\x82\x01\x01", true}}, BadRecord(1) + TLines{"Disconnected"}},
  };
  for (const TReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    form = NewForm();
    TScriptedSensor sensor;
    sensor.Push(c.reply);
    AimAt(sensor.PortText());
    ASSERT_TRUE(form->SendButton->UserClick());
    EXPECT_TRUE(WaitForLines(static_cast<int>(c.lines.size())));
    int sendingMs = 0;
    for (const TSensorPiece& p : c.reply) sendingMs += p.DelayMs;
    RunFor(sendingMs + 20);  // every piece in, and nothing more comes
    EXPECT_EQ(Lines(), c.lines);
  }
}

TEST_F(Kelvo1Gui, ARefusedReplyEndsWithTheNextQuery) {
  TScriptedSensor sensor;
  sensor.Push(SimulatorRecord(5) + std::string(50, '\xFF'));
  sensor.Push(SimulatorRecord(7));
  Connect(sensor);
  ASSERT_TRUE(RunUntil([&] { return Lines().back() == kImpossible; }));
  ASSERT_TRUE(form->SendButton->UserClick());
  ASSERT_TRUE(RunUntil([&] { return Lines().back() == "G:03 +016.06 +031.87 +016.43"; }));
  EXPECT_EQ(LineCount(), 1 + 35 * 2 + 1 + 1);
}

TEST_F(Kelvo1Gui, DisplayTrimsTheLogForEveryLineRecordLinesToo) {
  for (int i = 1; i <= 201; ++i) form->Display("L" + std::to_string(i));
  ASSERT_EQ(LineCount(), 201);
  form->ShowRecord(SimulatorRecord(5).substr(0, 9));
  EXPECT_EQ(Lines(), [] {
    TLines want;
    for (int i = 51; i <= 201; ++i) want.push_back("L" + std::to_string(i));
    want.push_back("G:03 +016.06 +031.87 +016.31");
    return want;
  }());

  // Each line of a bad record on its own: the first makes 201 lines, the dump line trims.
  while (LineCount() < 200) form->Display("more");
  form->ShowRecord("\xBB");
  const TLines lines = Lines();
  ASSERT_EQ(lines.size(), 152u);
  EXPECT_EQ(lines.front(), "L101");
  EXPECT_EQ(TLines(lines.end() - 2, lines.end()), BadRecord(1));

  ASSERT_TRUE(form->buClearMemo->UserClick());
  EXPECT_EQ(LineCount(), 0);
}

TEST_F(Kelvo1Gui, ClosingWritesTheIniFileAndTheNextStartRestoresIt) {
  ASSERT_TRUE(form->ServerEdit->UserSetText("127.0.0.1"));
  ASSERT_TRUE(form->PortEdit->UserSetText("5200"));
  // One at a time: the window's position and size as a user leaves them.
  form->SetWidth(600);
  form->SetHeight(420);
  form->SetLeft(40);
  form->SetTop(50);
  ASSERT_TRUE(form->buQuit->UserClick());  // closes the window (here not the main one)
  EXPECT_FALSE(form->Visible());
  EXPECT_EQ(ReadFile(DefaultIniFileName()),
            "[Window]\r\nTop=50\r\nLeft=40\r\nWidth=600\r\nHeight=420\r\n\r\n"
            "[Data]\r\nServer=127.0.0.1\r\nPort=5200\r\n\r\n");

  // What the next start's first show reads, before the window is on screen.
  TKelvo1f1 next(nullptr);
  next.DoCreate();
  next.FormShow(&next);
  EXPECT_EQ(next.ServerEdit->Text(), "127.0.0.1");
  EXPECT_EQ(next.PortEdit->Text(), "5200");
  EXPECT_EQ(next.Top(), 50);
  EXPECT_EQ(next.Left(), 40);
  EXPECT_EQ(next.Width(), 600);
  EXPECT_EQ(next.Height(), 420);
}

TEST_F(Kelvo1Gui, AboutWindowShowsAndHides) {
  auto about = std::make_unique<TKelvo1fAbt>(nullptr);
  Kelvo1fAbt = about.get();
  EXPECT_FALSE(about->Visible());
  ASSERT_TRUE(form->Button1->UserClick());
  EXPECT_TRUE(about->Visible());
  EXPECT_TRUE(form->Visible()) << "not modal";
  EXPECT_EQ(about->buCloseAbout->Caption(), "&Close \"About\" message");
  EXPECT_TRUE(about->Memo1->ReadOnly());
  EXPECT_EQ(about->Memo1->BorderStyle(), bsNone);
  EXPECT_FALSE(about->Memo1->ConsoleEcho());
  EXPECT_NE(about->Memo1->Text().find("Nuv"), std::string::npos);
  ASSERT_TRUE(about->buCloseAbout->UserClick());
  EXPECT_FALSE(about->Visible());
}

}  // namespace
}  // namespace nuv::test

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The default ini file goes to a folder of this run.
  std::string config = testing::TempDir() + "kelvo1_gui_XXXXXX";
  if (mkdtemp(config.data()) == nullptr) return 1;
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  static char name[] = "kelvo1_gui_test";
  static char* args[] = {name, nullptr};
  nuv::TApplication app;
  if (app.Initialize(1, args) >= 0) return 1;
  const int rc = RUN_ALL_TESTS();
  std::remove((config + "/NUV").c_str());
  std::remove(config.c_str());
  return rc;
}
