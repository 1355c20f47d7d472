// Kelvo2's main window under the offscreen platform, in one process, against a scripted
// sensor on loopback: clicks and typing through the widgets, memo lines and the window's
// states asserted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nuv/IniFiles/IniFiles.h>
#include "Kelvo2/Kelvo2u1.h"
#include "Kelvo2/Kelvo2uAbt.h"
#include "ScriptedSensor.h"
#include "ombrix_gui_util.h"

namespace nuv::test {
namespace {

// Accepts every message box as soon as it is up, keeping the texts, while it lives.
class TBoxAnswerer {
 public:
  // A modal box holds up its caller in an event loop of its own, but timers still fire in that
  // loop. The poll therefore finds the box and accepts it, and the code that raised it goes on.
  // The lambda keeps this object's address, so the object must stay where it was built.
  TBoxAnswerer() {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts.push_back(box->text().toStdString());
        box->accept();
      }
    });
    poll_.start(2);
  }
  // Texts in the order the boxes came up. Tests compare the exact count, so clear it between steps
  // whose boxes don't matter.
  std::vector<std::string> texts;

 private:
  // Declared after texts, so it is destroyed first and can't fire into a vector that is already
  // gone.
  QTimer poll_;
};

// Readings are sixteenths cut to two decimals: 257/16 = 16.0625 gives 16.06, 510/16 = 31.875 gives
// 31.87 and 261/16 = 16.3125 gives 16.31. Only the third value moves with the counter, so counter
// 7 gives 263/16 = 16.4375, shown as 16.43.
const std::string kLine5 = "G:03 +016.06 +031.87 +016.31";  // the simulator's record, counter 5
const std::string kLine7 = "G:03 +016.06 +031.87 +016.43";
const std::string kImpossible = "B:Impossible data received";

// One row of the window's state table.
struct TRow {
  bool send, disconnect, readAgain;
  const char* readAgainCaption;
  // intervalControls covers the interval edit and both radio buttons, which are enabled and
  // disabled together. readTimer is the enabled state of tiReadAgain.
  bool intervalControls, readTimer;
};
constexpr TRow kNotConnected{true, false, false, "Start auto-read", true, false};
// Differs from kNotConnected only in Send being off, which keeps a second click from starting
// another connection meanwhile.
constexpr TRow kConnecting{false, false, false, "Start auto-read", true, false};
constexpr TRow kConnectedOff{true, true, true, "Start auto-read", true, false};
constexpr TRow kConnectedOn{true, true, true, "Stop auto-read", false, true};

class Kelvo2Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests of a run share one configuration folder, so an ini file left by an earlier test
    // would bring back its server, port and window position.
    std::filesystem::remove(DefaultIniFileName());
    // The about window is a global that the form's About button shows, so it has to exist before
    // any test clicks that button.
    Kelvo2fAbt = new TKelvo2fAbt(nullptr);
    form = std::make_unique<TKelvo2f1>(nullptr);
    form->DoCreate();
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    // Set after Show, because the first show fills both fields from the ini file or with the
    // defaults "localhost" and "telnet".
    form->ServerEdit->SetText("127.0.0.1");
    form->PortEdit->SetText(sensor.PortText());
  }
  void TearDown() override {
    form.reset();
    delete Kelvo2fAbt;
    // A test may install a handler that refers to its own local variables. Application outlives
    // the test, so the handler must not stay behind.
    Application->OnException = nullptr;
  }

  // Compares every control the state governs with one row, so a state change that forgets a
  // control fails here.
  void ExpectRow(const TRow& r) {
    EXPECT_EQ(form->SendButton->Enabled(), r.send);
    EXPECT_EQ(form->DisconnectButton->Enabled(), r.disconnect);
    EXPECT_EQ(form->buReadAgain->Enabled(), r.readAgain);
    EXPECT_EQ(form->buReadAgain->Caption(), r.readAgainCaption);
    EXPECT_EQ(form->eAutoReadInterval->Enabled(), r.intervalControls);
    EXPECT_EQ(form->rbSeconds->Enabled(), r.intervalControls);
    EXPECT_EQ(form->rbMinutes->Enabled(), r.intervalControls);
    EXPECT_EQ(form->tiReadAgain->Enabled(), r.readTimer);
    // What the user sees follows the state.
    EXPECT_EQ(form->SendButton->Widget()->isEnabled(), r.send);
    EXPECT_EQ(form->buReadAgain->Widget()->isEnabled(), r.readAgain);
  }
  void Click(TButtonControl* b) { QTest::mouseClick(b->Widget(), Qt::LeftButton); }
  // Returns true as soon as there are at least n lines. A line too many can arrive later, so tests
  // follow it with RunFor or another query before comparing the whole memo.
  bool WaitLines(int n) {
    return RunUntil([&] { return form->DisplayMemo->Lines()->Count() >= n; });
  }
  // Sends one key event per character, so the edit's change handling runs after each of them. "\b"
  // is the Backspace key.
  void Type(TEdit* edit, const char* keys) { QTest::keyClicks(edit->Widget(), keys); }
  bool ConnectAndRead() {
    // The reply is queued before the click, so the sensor has it ready when the query arrives.
    sensor.Push(SimulatorRecord(5));
    Click(form->SendButton);
    return WaitLines(1) && MemoLines(form->DisplayMemo) == std::vector<std::string>{kLine5};
  }

  TScriptedSensor sensor;
  std::unique_ptr<TKelvo2f1> form;
};

TEST_F(Kelvo2Gui, StartsWithTheDesignedControlsAndStates) {
  EXPECT_EQ(form->Caption(), "Kelvo2: Adapted NUV demo \"Client\". ver: 26 Sep 2011");
  struct {
    TControl* c;
    const char* caption;
  } captions[] = {{form->Label1, "Port"},
                  {form->Label2, "Server"},
                  {form->SendButton, "&Send"},
                  {form->DisconnectButton, "&Disconnect"},
                  {form->buAbout, "&About"},
                  {form->buQuit, "&Quit"},
                  {form->buReadAgain, "Start auto-read"},
                  {form->buClearMemo, "&Clear data"},
                  {form->laAutoReadInterval, "Auto-read every"},
                  {form->rbSeconds, "Seconds"},
                  {form->rbMinutes, "Minutes"}};
  for (const auto& c : captions) EXPECT_EQ(c.c->Caption(), c.caption) << c.c->Name();
  EXPECT_TRUE(form->SendButton->Default());
  EXPECT_TRUE(form->SendButton->Focused());
  EXPECT_EQ(form->eAutoReadInterval->Text(), "5");
  EXPECT_TRUE(form->rbSeconds->Checked());
  EXPECT_FALSE(form->rbMinutes->Checked());
  // 5 with Seconds checked: 5 x 1000 ms.
  EXPECT_EQ(form->tiReadAgain->Interval(), 5000u);
  EXPECT_EQ(form->tiTimeoutForReplyToSend->Interval(), 5000u);
  EXPECT_FALSE(form->tiTimeoutForReplyToSend->Enabled());
  EXPECT_EQ(form->CliSocket->KeepAliveOnOff(), wsKeepAliveOnSystem);
  EXPECT_EQ(form->DisplayMemo->ScrollBars(), ssBoth);
  EXPECT_EQ(form->DisplayMemo->Lines()->Count(), 0);
  ExpectRow(kNotConnected);

  // A fresh start without an ini file: the defaults.
  TKelvo2f1 fresh(nullptr);
  fresh.DoCreate();
  // Added before the first show to prove that showing the window empties the memo.
  fresh.DisplayMemo->Lines()->Add("cleared on the first show");
  fresh.Show();
  EXPECT_EQ(fresh.PortEdit->Text(), "telnet");
  EXPECT_EQ(fresh.ServerEdit->Text(), "localhost");
  EXPECT_EQ(fresh.DisplayMemo->Lines()->Count(), 0);
  EXPECT_EQ(fresh.IniFileName(), DefaultIniFileName());

  // The about window: shown, not modal, and hidden by its button.
  Click(form->buAbout);
  ASSERT_TRUE(Kelvo2fAbt->Visible());
  EXPECT_EQ(Kelvo2fAbt->buCloseAbout->Caption(), "&Close \"About\" message");
  EXPECT_TRUE(Kelvo2fAbt->AboutMemo->ReadOnly());
  EXPECT_EQ(Kelvo2fAbt->AboutMemo->BorderStyle(), bsNone);
  EXPECT_NE(Kelvo2fAbt->AboutMemo->Text().find("Nuv"), std::string::npos);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  Click(Kelvo2fAbt->buCloseAbout);
  EXPECT_FALSE(Kelvo2fAbt->Visible());
}

TEST_F(Kelvo2Gui, SendConnectsAndAsksAgainWhileConnectedDisconnectCloses) {
  sensor.Push(SimulatorRecord(5));
  sensor.Push(SimulatorRecord(7));
  Click(form->SendButton);
  // Checked straight after the click, before the event loop has run again to report the connection
  // as made.
  ExpectRow(kConnecting);
  ASSERT_TRUE(WaitLines(1));
  ExpectRow(kConnectedOff);
  // A good reply does not stop the time-out timer. It goes on running, and the next query restarts
  // it.
  EXPECT_TRUE(form->tiTimeoutForReplyToSend->Enabled());

  Click(form->SendButton);
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(MemoLines(form->DisplayMemo), (std::vector<std::string>{kLine5, kLine7}));
  EXPECT_EQ(sensor.Connections(), 1);
  // Two queries over one connection: the first click connects and then asks, the second only asks.
  EXPECT_EQ(sensor.Requests(), (std::vector<std::string>(2, "\xBB\x82")));

  Click(form->DisconnectButton);
  ASSERT_TRUE(WaitLines(3));
  // WaitLines returns at the third line, so this extra time would let a second "Disconnected" show
  // itself.
  RunFor(20);
  EXPECT_EQ(MemoLines(form->DisplayMemo),
            (std::vector<std::string>{kLine5, kLine7, "Disconnected"}));
  ExpectRow(kNotConnected);

  // The next Send connects again; Clear data empties the log.
  Click(form->buClearMemo);
  EXPECT_EQ(form->DisplayMemo->Lines()->Count(), 0);
  // Queued before the click, which has to connect again first. Connections() counts over the
  // sensor's whole life and therefore reads 2 afterwards.
  sensor.Push(SimulatorRecord(5));
  Click(form->SendButton);
  ASSERT_TRUE(WaitLines(1));
  EXPECT_EQ(MemoLines(form->DisplayMemo), std::vector<std::string>{kLine5});
  EXPECT_EQ(sensor.Connections(), 2);

  // The peer closing is the same closed state; the record is not shown again.
  sensor.DropClients();
  ASSERT_TRUE(WaitLines(2));
  RunFor(20);
  EXPECT_EQ(MemoLines(form->DisplayMemo), (std::vector<std::string>{kLine5, "Disconnected"}));
  ExpectRow(kNotConnected);
}

TEST_F(Kelvo2Gui, AQueryThatCannotBeSentIsShownWithTheExceptionsClass) {
  // Called directly, because the Send button would connect first and never reach this error.
  form->SendQuery();  // not connected
  ASSERT_EQ(form->DisplayMemo->Lines()->Count(), 1);
  const std::string line = form->DisplayMemo->Lines()->Strings(0);
  // rfind with position 0 can match only at the start, so this is a starts-with test that leaves
  // the rest of the message open.
  EXPECT_EQ(line.rfind("ESocketException: ", 0), 0u) << line;
  // The time-out timer is started even when the send itself fails.
  EXPECT_TRUE(form->tiTimeoutForReplyToSend->Enabled());
  ExpectRow(kNotConnected);
}

// Each reply is followed by a query answered with a good record: its line shows that the
// reply's bytes gave no more lines than expected.
TEST_F(Kelvo2Gui, RepliesAreFramedByTheirCount) {
  // "D:B:One or more errors seen in record. One was error ID " in hexadecimal.
  const std::string dumpPrefix =
      "44 3A 42 3A 4F 6E 65 20 6F 72 20 6D 6F 72 65 20 65 72 72 6F 72 73 20 73 65 65 6E 20 "
      "69 6E 20 72 65 63 6F 72 64 2E 20 4F 6E 65 20 77 61 73 20 65 72 72 6F 72 20 49 44 20 ";
  const std::string rec = SimulatorRecord(5);
  // A record is two marker bytes, the count, two bytes per value with the high byte first, and
  // 0xFF, so n values take 4 + 2n bytes: 10 for three and 22 for nine.
  const std::string nine = SensorRecord({1, 2, 3, 4, 5, 6, 7, 8, 0x0168});
  struct TCase {
    const char* name;
    // Pieces of delay in milliseconds and bytes. Each delay counts from the piece before it.
    TSensorReply reply;
    // The lines expected from this reply alone. Values are signed 16-bit sixteenths: 0xFFF0 is -16
    // and shows as -001.00, and 0x7FFF is 32767/16 = 2047.9375, shown as 2047.93. 5242 gives 32762
    // hundredths, which still fits a signed 16-bit number, while 5243 gives 32768, which does not,
    // so the pair catches arithmetic that is too narrow.
    std::vector<std::string> lines;
  } cases[] = {
      {"whole", {{0, rec}}, {kLine5}},
      {"1 then 9 bytes", {{0, rec.substr(0, 1)}, {40, rec.substr(1)}}, {kLine5}},
      {"3 then 7 bytes: once, no code 4 line",
       {{0, rec.substr(0, 3)}, {40, rec.substr(3)}},
       {kLine5}},
      {"byte by byte",
       {{0, rec.substr(0, 2)}, {20, rec.substr(2, 3)}, {20, rec.substr(5, 4)}, {20, rec.substr(9)}},
       {kLine5}},
      {"count 9",
       {{0, nine}},
       {"G:09 +000.06 +000.12 +000.18 +000.25 +000.31 +000.37 +000.43 +000.50 +022.50"}},
      {"count 10",
       {{0, SensorRecord({0, 0, 0, 0, 0, 0, 0, 0, 0, 16})}},
       {"G:10 +000.00 +000.00 +000.00 +000.00 +000.00 +000.00 +000.00 +000.00 +000.00 +001.00"}},
      {"negative readings",
       {{0, SensorRecord({0xFFFF, 0xFFF0, -0x168})}},
       {"G:03 -000.06 -001.00 -022.50"}},
      {"out of 16-bit range, decoded wider",
       {{0, SensorRecord({0x7FFF, 0x8000, 5242, 5243})}},
       {"G:04 +2047.93 -2048.00 +327.62 +327.68"}},
      {"0x00 bytes, split after one",
       {{0, std::string("\xBB\x82\x02\x00", 4)}, {40, std::string("\x00\x00\x00\xFF", 4)}},
       {"G:02 +000.00 +000.00"}},
      // A refused reply is said once; the rest of it is dropped unseen.
      {"count 0xFF, and the rest of it",
       {{0, "\xBB\x82\xFF"}, {40, "\x01\x02"}},
       {kImpossible}},
      {"no terminator", {{0, std::string("\xBB\x82\x01\x01\x68\x00", 6)}}, {kImpossible}},
      {"bytes beyond the record", {{0, rec}, {40, "\x01"}}, {kLine5, kImpossible}},
      {"beyond, in the same piece", {{0, rec + "\xFF"}}, {kImpossible}},
      {"beyond, streaming on, a record among it",
       {{0, rec}, {20, "\xFF\xFF"}, {20, std::string(3000, '\xFF')}, {20, rec}, {20, "\xFF"}},
       {kLine5, kImpossible}},
      {"count 0 fails the check",
       {{0, std::string("\xBB\x82\x00\xFF", 4)}},
       {"B:One or more errors seen in record. One was error ID 1", dumpPrefix + "31 "}},
      {"bad first marker",
       {{0, "\xBC\x82\x01\x01\x68\xFF"}},
       {"B:One or more errors seen in record. One was error ID 2", dumpPrefix + "32 "}},
  };
  // Answers the second query of each case. Counter 7 makes its line differ from the kLine5 that
  // many cases expect.
  sensor.SetFallback(SimulatorRecord(7));
  // Only the first case has to connect. Later cases reuse that connection even after a refused
  // reply, which the count of connections at the end confirms.
  bool connected = false;
  for (TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that WaitLines counts this case's lines only.
    Click(form->buClearMemo);
    // The time the whole reply needs. The streaming case has four delays of 20 ms, so it gets 80 +
    // 20 ms after its lines are in.
    int sendingMs = 0;
    for (const TSensorPiece& p : c.reply) sendingMs += p.DelayMs;
    sensor.Push(c.reply);
    Click(form->SendButton);
    if (!connected) {
      ASSERT_TRUE(RunUntil([&] { return form->CliSocket->State() == wsConnected; }));
      connected = true;
    }
    ASSERT_TRUE(WaitLines(static_cast<int>(c.lines.size())));
    // Every piece in before the next query: a refused reply's rest shows no line.
    RunFor(sendingMs + 20);
    // A new query also ends the refusing state, so its reply has to be decoded whatever the last
    // one left behind.
    Click(form->SendButton);
    std::vector<std::string> want = c.lines;
    want.push_back(kLine7);
    ASSERT_TRUE(WaitLines(static_cast<int>(want.size())));
    // Compares the whole memo: a stray line from the first reply would stand before kLine7 and
    // fail the case.
    EXPECT_EQ(MemoLines(form->DisplayMemo), want);
  }
  EXPECT_EQ(sensor.Connections(), 1);
}

TEST_F(Kelvo2Gui, AReplyAfterTheTimeOutIsRefused) {
  // The time-out is a design setting of the window: shortened here, not slept through.
  form->tiTimeoutForReplyToSend->SetInterval(150);
  const std::string rec = SimulatorRecord(5);
  // Sent 400 ms after the query, well past the 150 ms time-out, although the record itself is
  // good.
  sensor.Push(TSensorReply{{400, rec}});
  sensor.Push(TSensorReply{{0, rec.substr(0, 3)}, {400, rec.substr(3)}});
  sensor.Push(rec);
  Click(form->SendButton);
  ASSERT_TRUE(WaitLines(1));
  EXPECT_EQ(MemoLines(form->DisplayMemo), std::vector<std::string>{kImpossible});
  EXPECT_TRUE(form->TimedOut());
  // Not stopped: it keeps running until the next query restarts it.
  EXPECT_TRUE(form->tiTimeoutForReplyToSend->Enabled());

  // The first piece in time, the rest late.
  Click(form->SendButton);
  // Sending clears the flag at once, before any reply has come.
  EXPECT_FALSE(form->TimedOut());
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(form->DisplayMemo->Lines()->Strings(1), kImpossible);

  // The third reply comes in time and must decode whole, with nothing left over from the three
  // bytes of the split one.
  Click(form->SendButton);
  ASSERT_TRUE(WaitLines(3));
  EXPECT_EQ(form->DisplayMemo->Lines()->Strings(2), kLine5);
  RunFor(50);
  EXPECT_EQ(form->DisplayMemo->Lines()->Count(), 3);
}

TEST_F(Kelvo2Gui, AutoReadSendsAtOnceThenAtTheIntervalUntilSwitchedOff) {
  // Auto-read can be switched on only while connected, so the connection comes first.
  ASSERT_TRUE(ConnectAndRead());
  // 2 with Minutes checked, before switching on; back to seconds.
  Click(form->rbMinutes);
  EXPECT_EQ(form->tiReadAgain->Interval(), 300000u);
  // Emptying the edit counts as an invalid number and raises a modal box. Without an answerer the
  // test would wait there.
  TBoxAnswerer boxes;  // the empty text in between
  form->eAutoReadInterval->SetText("");
  Type(form->eAutoReadInterval, "2");
  // 2 x 60000 ms, and 2 x 1000 once Seconds is checked again.
  EXPECT_EQ(form->tiReadAgain->Interval(), 120000u);
  Click(form->rbSeconds);
  EXPECT_EQ(form->tiReadAgain->Interval(), 2000u);
  // Backspace leaves the edit empty for a moment, which raises another box and keeps the old
  // interval. The 5 then sets 5 x 1000.
  Type(form->eAutoReadInterval, "\b5");
  EXPECT_EQ(form->tiReadAgain->Interval(), 5000u);

  // The firing itself on a short interval set on the timer.
  form->tiReadAgain->SetInterval(60);
  sensor.SetFallback(SimulatorRecord(5));
  const int before = sensor.Queries();
  Click(form->buReadAgain);
  ExpectRow(kConnectedOn);
  // One query goes out with the click and the other two need the timer to fire, so three prove
  // both.
  ASSERT_TRUE(RunUntil([&] { return sensor.Queries() >= before + 3; }));

  Click(form->buReadAgain);
  ExpectRow(kConnectedOff);
  // Lets a query already on its way reach the sensor before the count is taken. The 200 ms that
  // follow would hold three firings at 60 ms.
  RunFor(100);
  const int stopped = sensor.Queries();
  RunFor(200);
  EXPECT_EQ(sensor.Queries(), stopped);

  // Disconnecting while auto-read is on.
  Click(form->buReadAgain);
  ExpectRow(kConnectedOn);
  Click(form->DisconnectButton);
  // The closed state arrives through the event loop. It also switches auto-read off, so the row
  // expects the timer stopped and the caption back at "Start auto-read", with the interval kept.
  ASSERT_TRUE(RunUntil([&] { return !form->DisconnectButton->Enabled(); }));
  ExpectRow(kNotConnected);
  EXPECT_EQ(form->tiReadAgain->Interval(), 60u);
}

TEST_F(Kelvo2Gui, AnIntervalThatIsNotANumberIsRefusedOnTheKeystroke) {
  std::vector<std::string> errors;
  // Takes exceptions that leave an event handler. Text that is no number ends in a message box
  // instead, so the two kinds of refusal are counted apart.
  Application->OnException = [&](TObject*, Exception& e) {
    errors.push_back(std::string(e.ClassName()) + ": " + e.Message());
  };
  TBoxAnswerer boxes;
  Type(form->eAutoReadInterval, "x");  // "5x"
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"Invalid number- please fix."});
  EXPECT_EQ(form->tiReadAgain->Interval(), 5000u);
  // The first Backspace gives a valid "5" and no box. The second empties the edit and gives the
  // second box, with the interval unchanged.
  Type(form->eAutoReadInterval, "\b\b");  // "5", then empty
  EXPECT_EQ(boxes.texts.size(), 2u);
  EXPECT_EQ(boxes.texts.back(), "Invalid number- please fix.");
  EXPECT_EQ(form->tiReadAgain->Interval(), 5000u);
  // Radio buttons apply the same text.
  Click(form->rbMinutes);
  EXPECT_EQ(boxes.texts.size(), 3u);
  EXPECT_EQ(form->tiReadAgain->Interval(), 5000u);
  // The edit is still empty, so this click raises a box too. The list is cleared afterwards to
  // count afresh.
  Click(form->rbSeconds);
  boxes.texts.clear();

  // Blanks before, a sign; a negative interval is a range error.
  Type(form->eAutoReadInterval, " +7");
  EXPECT_EQ(boxes.texts, std::vector<std::string>(2, "Invalid number- please fix."));  // " ", " +"
  EXPECT_EQ(form->tiReadAgain->Interval(), 7000u);
  // SetText runs the same change handling, so "-" raises a box of its own. Only the "-3" after it
  // is a number, and that one ends in the range error.
  form->eAutoReadInterval->SetText("-");
  Type(form->eAutoReadInterval, "3");
  EXPECT_EQ(errors, std::vector<std::string>{"ERangeError: Range check error"});
  EXPECT_EQ(form->tiReadAgain->Interval(), 7000u);
  // Products that do not fit in 32 bits are refused the same way.
  form->eAutoReadInterval->SetText("214748");
  // 2147483 x 1000 = 2147483000, just under the signed 32-bit limit of 2147483647. The 9 typed
  // next makes 21474839 s, far beyond it.
  Type(form->eAutoReadInterval, "3");  // 2147483 s fits
  EXPECT_EQ(form->tiReadAgain->Interval(), 2147483000u);
  Type(form->eAutoReadInterval, "9");
  EXPECT_EQ(errors.size(), 2u);
  form->eAutoReadInterval->SetText("3579");
  Click(form->rbMinutes);
  // 35792 x 60000 = 2147520000 would fit an unsigned 32-bit number but is over 2147483647, so the
  // limit is the signed one. The interval stays at the 3579 minutes set by the click.
  Type(form->eAutoReadInterval, "2");  // 35792 minutes does not
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_EQ(form->tiReadAgain->Interval(), 3579u * 60000u);
  // Five Backspaces remove "35792" one digit at a time, each shorter number being applied on the
  // way and the empty text raising a box. Zero is then accepted as an interval.
  Type(form->eAutoReadInterval, "\b\b\b\b\b0");
  EXPECT_EQ(form->tiReadAgain->Interval(), 0u);
}

TEST_F(Kelvo2Gui, DisplayTrimsTheLogForEveryLineRecordLinesToo) {
  TRefusedPort refused;
  // Lines added straight to the memo are not trimmed. Trimming happens only when the window
  // displays a line of its own.
  for (int i = 0; i < 201; ++i) form->DisplayMemo->Lines()->Add("line " + std::to_string(i));
  form->PortEdit->SetText(refused.PortText());
  Click(form->SendButton);
  // Waits for the last line as well as the buttons, because Send is disabled while connecting and
  // the memo is compared in full next.
  ASSERT_TRUE(RunUntil([&] {
    return form->SendButton->Enabled() && !form->DisconnectButton->Enabled() &&
           form->DisplayMemo->Lines()->Strings(form->DisplayMemo->Lines()->Count() - 1) ==
               "Disconnected";
  }));
  // 201 lines: 50 go before "Can't connect", then 152 lines do not trim again.
  const std::vector<std::string> lines = MemoLines(form->DisplayMemo);
  // 201 - 50 + 1 = 152 after the first message, and the second makes 153 without a trim.
  ASSERT_EQ(lines.size(), 153u);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_EQ(lines[151], "Can't connect, error #10061");
  EXPECT_EQ(lines[152], "Disconnected");
  ExpectRow(kNotConnected);

  // 253 lines: a record line trims the log as any other line does.
  for (int i = 0; i < 100; ++i) form->DisplayMemo->Lines()->Add("more");
  form->PortEdit->SetText(sensor.PortText());
  sensor.Push(SimulatorRecord(5));
  Click(form->SendButton);
  ASSERT_TRUE(RunUntil([&] { return form->DisplayMemo->Lines()->Count() == 204; }));
  EXPECT_EQ(form->DisplayMemo->Lines()->Strings(203), kLine5);
  EXPECT_EQ(form->DisplayMemo->Lines()->Strings(0), "line 100");
}

TEST_F(Kelvo2Gui, IniIsWrittenOnCloseAndRestoredOnTheNextStart) {
  form->ServerEdit->SetText("127.0.0.2");
  form->PortEdit->SetText("telnet");
  // Moved, then resized, as a user does it.
  form->SetBounds(31, 42, form->Width(), form->Height());
  form->SetBounds(31, 42, 600, 450);
  // Makes the edit read "50". The next start must show "5" again, since the ini file has no entry
  // for the interval.
  Type(form->eAutoReadInterval, "0");  // not stored
  Click(form->buQuit);
  EXPECT_FALSE(form->Visible());

  std::ifstream in(form->IniFileName());
  std::stringstream text;
  text << in.rdbuf();
  // The whole file is compared, so section order, CRLF line ends, the blank line after each
  // section and the absence of other keys are all fixed here.
  EXPECT_EQ(text.str(),
            "[Window]\r\nTop=42\r\nLeft=31\r\nWidth=600\r\nHeight=450\r\n\r\n"
            "[Data]\r\nServer=127.0.0.2\r\nPort=telnet\r\n\r\n");

  // What the first show applies, before the window system has its say.
  TKelvo2f1 next(nullptr);
  next.DoCreate();
  std::vector<int> placed;
  // Keeps the window's own handler so that the wrapper can run it first and then read the bounds
  // it applied.
  const TNotifyEvent formShow = next.OnShow;
  next.OnShow = [&](TObject* s) {
    formShow(s);
    placed = {next.Top(), next.Left(), next.Width(), next.Height()};
  };
  next.Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(next.Widget()));
  // Order here is top, left, width, height, while SetBounds and QPoint put left before top, hence
  // 42, 31 and then 31, 42.
  EXPECT_EQ(placed, (std::vector<int>{42, 31, 600, 450}));
  EXPECT_EQ(next.Widget()->frameGeometry().topLeft(), QPoint(31, 42));
  EXPECT_EQ(next.Widget()->size(), QSize(600, 450));
  EXPECT_EQ(next.ServerEdit->Text(), "127.0.0.2");
  EXPECT_EQ(next.PortEdit->Text(), "telnet");
  EXPECT_EQ(next.eAutoReadInterval->Text(), "5");
  EXPECT_EQ(next.tiReadAgain->Interval(), 5000u);
}

}  // namespace
}  // namespace nuv::test

int main(int argc, char** argv) {
  // Qt picks its platform when the application object is built, so this has to come before it.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The ini files of this run go to a folder of its own.
  char dir[] = "/tmp/kelvo2_gui_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("XDG_CONFIG_HOME", dir, 1);
  ::testing::InitGoogleTest(&argc, argv);
  // Qt needs the argument array for as long as the application lives, so it is static and
  // writable. The test runner's own arguments are not passed on.
  static char name[] = "kelvo2_gui_test";
  static char* args[] = {name, nullptr};
  // Stays 1 if the application does not start, so a run without tests counts as failed.
  int rc = 1;
  {
    // The inner block destroys the application before the folder with its ini files is removed.
    nuv::TApplication app;
    // A negative result means the start may go on. With any other value no test is run.
    if (app.Initialize(1, args) < 0) rc = RUN_ALL_TESTS();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
