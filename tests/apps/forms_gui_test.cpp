// The forms layer over Qt widgets, under the offscreen platform, in one process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "TestForm.h"
#include "ombrix_process.h"
#include <nuv/WndControl/WndControl.h>

namespace nuv::test {
namespace {

// Runs Qt's real (blocking) loop until pred holds or timeoutMs pass.
bool RunUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (pred()) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  if (!pred()) loop.exec();
  return pred();
}

// Qt's loop with nothing of the test's own waking it: only what the handlers do ends it
// (through loop.quit()) before the time-out.
bool Exec(QEventLoop& loop, const std::function<bool()>& done, int timeoutMs = 5000) {
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Closes the next modal box as soon as it is up and keeps its text.
std::shared_ptr<QString> AnswerNextBox() {
  auto text = std::make_shared<QString>();
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [text, poll] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      *text = box->text();
      box->accept();
      poll->deleteLater();
    }
  });
  poll->start(5);
  return text;
}

class FormsGui : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<TTestForm>(nullptr);
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
  }
  void TearDown() override {
    form.reset();
    Application->OnException = nullptr;
  }
  QPlainTextEdit* MemoWidget() { return static_cast<QPlainTextEdit*>(form->DisplayMemo->Widget()); }

  std::unique_ptr<TTestForm> form;
};

TEST_F(FormsGui, ControlsHaveWidgetsThatShowTheirState) {
  EXPECT_EQ(form->shows, 1);
  EXPECT_EQ(form->Widget()->windowTitle(), "Test form");
  auto* send = static_cast<QPushButton*>(form->SendButton->Widget());
  EXPECT_EQ(send->text(), "&Send");  // Qt shows the accelerator underlined
  EXPECT_TRUE(send->isDefault());
  EXPECT_FALSE(form->DisconnectButton->Widget()->isEnabled());
  EXPECT_EQ(static_cast<QLineEdit*>(form->ServerEdit->Widget())->text(), "localhost");
  // Alignment: the panel on top across the width, the memo in the rest.
  EXPECT_EQ(form->Panel1->Widget()->geometry(), QRect(0, 0, 420, 64));
  EXPECT_EQ(form->DisplayMemo->Widget()->geometry(), QRect(0, 64, 420, 236));
  form->SetBounds(20, 20, 500, 400);
  EXPECT_EQ(form->DisplayMemo->Widget()->geometry(), QRect(0, 64, 500, 336));
  EXPECT_EQ(form->FindComponent("rbMinutes"), form->rbMinutes);
  EXPECT_EQ(form->FindComponent("nothing"), nullptr);
}

TEST_F(FormsGui, ClickingRunsOnClickAndADisabledButtonDoesNothing) {
  auto* send = static_cast<QPushButton*>(form->SendButton->Widget());
  QTest::mouseClick(send, Qt::LeftButton);
  EXPECT_EQ(form->sends, 1);
  EXPECT_TRUE(form->SendButton->UserClick());
  EXPECT_EQ(form->sends, 2);

  QTest::mouseClick(form->DisconnectButton->Widget(), Qt::LeftButton);
  EXPECT_FALSE(form->DisconnectButton->UserClick());
  EXPECT_EQ(form->disconnects, 0);
  form->DisconnectButton->SetEnabled(true);
  QTest::mouseClick(form->DisconnectButton->Widget(), Qt::LeftButton);
  EXPECT_EQ(form->disconnects, 1);
  // A disabled parent disables what it holds.
  form->Panel1->SetEnabled(false);
  EXPECT_FALSE(form->SendButton->UserClick());
  EXPECT_EQ(form->sends, 2);
}

TEST_F(FormsGui, ReturnPressesTheDefaultButtonAndAltTheAccelerator) {
  QTest::keyClick(form->ServerEdit->Widget(), Qt::Key_Return);
  EXPECT_EQ(form->sends, 1);
  form->SendButton->SetEnabled(false);
  QTest::keyClick(form->ServerEdit->Widget(), Qt::Key_Return);
  EXPECT_EQ(form->sends, 1);
  form->SendButton->SetEnabled(true);

  // Alt and the letter after "&", through the window system's path (shortcut map).
  form->Widget()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form->Widget()));
  QTest::keyClick(form->Widget()->windowHandle(), Qt::Key_S, Qt::AltModifier);
  EXPECT_TRUE(RunUntil([&] { return form->sends == 2; }));  // Qt animates the click
  QTest::keyClick(form->Widget()->windowHandle(), Qt::Key_D, Qt::AltModifier);
  RunFor(200);
  EXPECT_EQ(form->disconnects, 0) << "disabled";
}

TEST_F(FormsGui, TypingRunsOnChangePerKeystrokeAndKeepsAnsiText) {
  auto* edit = static_cast<QLineEdit*>(form->ServerEdit->Widget());
  form->ServerEdit->SetText("");
  form->changes = 0;
  QTest::keyClicks(edit, "ab");
  EXPECT_EQ(form->changes, 2);
  EXPECT_EQ(form->ServerEdit->Text(), "ab");

  form->ServerEdit->SetText("caf\xE9");  // 1252
  EXPECT_EQ(edit->text(), QString::fromUtf8("caf\xC3\xA9"));
  EXPECT_EQ(form->changes, 3);
  form->ServerEdit->SetText("caf\xE9");
  EXPECT_EQ(form->changes, 3) << "the same text is no change";
  edit->selectAll();
  QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xC3\xBC"));
  QApplication::sendEvent(edit, &key);
  EXPECT_EQ(form->ServerEdit->Text(), "\xFC");
  EXPECT_EQ(form->changes, 4);
}

TEST_F(FormsGui, RadioButtonsOfOneParentExcludeEachOther) {
  QTest::mouseClick(form->rbMinutes->Widget(), Qt::LeftButton);
  EXPECT_TRUE(form->rbMinutes->Checked());
  EXPECT_FALSE(form->rbSeconds->Checked());
  EXPECT_FALSE(static_cast<QRadioButton*>(form->rbSeconds->Widget())->isChecked());
  QTest::mouseClick(form->rbMinutes->Widget(), Qt::LeftButton);  // already checked
  EXPECT_TRUE(static_cast<QRadioButton*>(form->rbMinutes->Widget())->isChecked());
  form->rbSeconds->SetChecked(true);  // in code, as a click would
  EXPECT_EQ(form->clicked, (std::vector<std::string>{"rbMinutes", "rbSeconds"}));
  EXPECT_FALSE(static_cast<QRadioButton*>(form->rbMinutes->Widget())->isChecked());
  form->rbMinutes->SetEnabled(false);
  EXPECT_FALSE(form->rbMinutes->UserClick());
  EXPECT_TRUE(form->rbSeconds->Checked());
}

TEST_F(FormsGui, MemoLinesFollowTheWidgetAndTheLogTrims) {
  TStrings& lines = *form->DisplayMemo->Lines();
  QPlainTextEdit* w = MemoWidget();
  EXPECT_EQ(w->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(w->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(w->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // "Courier New" shows monospaced, whichever family stands in for it on this machine.
  const QFontMetrics metrics = w->fontMetrics();
  for (const char c : {'i', 'm', '.'})
    EXPECT_EQ(metrics.horizontalAdvance(QChar(c)), metrics.horizontalAdvance(QChar('W')))
        << c << " in " << QFontInfo(w->font()).family().toStdString();

  lines.Add("one");
  lines.Add(" IP: 10.0.0.1\r\n10.0.0.2\r\n");  // breaks make lines
  lines.Insert(1, "zero");
  EXPECT_EQ(lines.Count(), 5);
  EXPECT_EQ(form->DisplayMemo->Text(), "one\r\nzero\r\n IP: 10.0.0.1\r\n10.0.0.2\r\n");
  lines.Delete(4);
  lines.Delete(0);
  EXPECT_EQ(w->toPlainText(), "zero\n IP: 10.0.0.1\n10.0.0.2");
  lines.SetStrings(0, "nil");
  EXPECT_EQ(w->document()->firstBlock().text(), "nil");
  lines.Clear();
  EXPECT_EQ(w->toPlainText(), "");
  EXPECT_THROW(lines.Delete(0), std::out_of_range);

  for (int i = 1; i <= 201; ++i) DisplayLogLine(*form->DisplayMemo, "line " + std::to_string(i));
  EXPECT_EQ(lines.Count(), 201);
  DisplayLogLine(*form->DisplayMemo, "new");
  ASSERT_EQ(lines.Count(), 152);
  EXPECT_EQ(lines.Strings(0), "line 51");
  EXPECT_EQ(lines.Strings(151), "new");
  EXPECT_EQ(w->document()->blockCount(), 152);
  EXPECT_EQ(w->document()->firstBlock().text(), "line 51");
  EXPECT_EQ(w->document()->lastBlock().text(), "new");
  // Scrolled to the caret, which follows the last line added.
  QApplication::processEvents();
  EXPECT_EQ(w->verticalScrollBar()->value(), w->verticalScrollBar()->maximum());
  EXPECT_GT(w->verticalScrollBar()->maximum(), 0);

  // What the user types is what Lines holds.
  w->moveCursor(QTextCursor::End);
  QTest::keyClicks(w, "!");
  EXPECT_EQ(lines.Strings(151), "new!");
}

// A font set-up whose stand-in for "Courier New" is a proportional family (one that the
// project's own packages install): the memo still shows a monospaced font. Font
// configuration is read once per process, so the memo test runs again in a child.
TEST_F(FormsGui, AProportionalStandInForAFixedPitchFamilyIsNotShown) {
  char dir[] = "/tmp/forms_fonts_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/fonts.conf";
  {
    std::ofstream out(conf);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
           "<fontconfig>\n  <include ignore_missing=\"no\">/etc/fonts/fonts.conf</include>\n"
           "  <match target=\"pattern\">\n"
           "    <test qual=\"first\" name=\"family\"><string>Courier New</string></test>\n"
           "    <edit name=\"family\" mode=\"prepend\" binding=\"strong\">"
           "<string>DejaVu Sans</string></edit>\n  </match>\n</fontconfig>\n";
  }
  TProcess child("/proc/self/exe",
                 {"--gtest_filter=FormsGui.MemoLinesFollowTheWidgetAndTheLogTrims"},
                 {"FONTCONFIG_FILE=" + conf});
  const int status = child.WaitExit(30000);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("[  PASSED  ] 1 test."), std::string::npos) << child.Out();
}

TEST_F(FormsGui, TimerFiresThroughTheMessageLayerAndStopsWhenDisabled) {
  QEventLoop loop;
  form->onTick = [&] {
    if (form->ticks == 3) loop.quit();
  };
  form->tiTick->SetEnabled(true);
  EXPECT_TRUE(Exec(loop, [&] { return form->ticks >= 3; }));
  form->tiTick->SetEnabled(false);
  const int ticks = form->ticks;

  // Stopped: no more ticks, and the loop sleeps instead of spinning on a stale wake-up.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  RunFor(150);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(form->ticks, ticks);
  const auto cpuUs = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpuUs(after) - cpuUs(before), 75000L);
}

TEST_F(FormsGui, RecordPostedFromAnotherThreadReachesTheFormWhileQtRuns) {
  const HWND wnd = form->Handle();
  std::atomic<DWORD> seenOn{0};
  QEventLoop loop;
  form->onMessage = [&](TMessage& m) {
    if (m.Msg == WM_USER + 5 && m.LParam == 42) seenOn = GetCurrentThreadId();
    loop.quit();
  };
  std::thread poster([wnd] {
    Sleep(20);
    PostMessage(wnd, WM_USER + 5, 0, 42);
  });
  EXPECT_TRUE(Exec(loop, [&] { return seenOn != 0; }));
  poster.join();
  EXPECT_EQ(seenOn, GetCurrentThreadId());
}

TEST_F(FormsGui, RecordPostedToItselfIsTakenBeforeQtBlocks) {
  // Posted from a Qt event handler on the main thread: it does not wake the loop.
  QEventLoop loop;
  std::vector<LPARAM> seen;
  form->onMessage = [&](TMessage& m) {
    seen.push_back(m.LParam);
    if (m.LParam < 3)
      PostMessage(form->Handle(), WM_USER + 8, 0, m.LParam + 1);
    else
      loop.quit();
  };
  QTimer::singleShot(0, [&] { PostMessage(form->Handle(), WM_USER + 8, 0, 1); });
  EXPECT_TRUE(Exec(
      loop, [&] { return seen.size() == 3; }, 400));
  EXPECT_EQ(seen, (std::vector<LPARAM>{1, 2, 3}));
}

TEST_F(FormsGui, MessagePumpProcessesQtEventsAndTheQueue) {
  bool posted = false, queued = false;
  form->onMessage = [&](TMessage&) { posted = true; };
  PostMessage(form->Handle(), WM_USER + 6, 0, 0);  // to itself: no wake-up of Qt
  QMetaObject::invokeMethod(
      qApp, [&] { queued = true; }, Qt::QueuedConnection);
  TNuvWndControl component(nullptr);  // not multi-threaded: the application's pump
  component.MessagePump();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(queued);
}

TEST_F(FormsGui, ExceptionEscapingAHandlerIsReportedAndTheLoopGoesOn) {
  form->onSend = [] { throw ETestError("boom"); };
  auto text = AnswerNextBox();
  QTest::mouseClick(form->SendButton->Widget(), Qt::LeftButton);
  EXPECT_EQ(*text, "ETestError: boom");
  EXPECT_EQ(form->DisplayMemo->Lines()->Count(), 0) << "the handler stopped at the throw";

  // A foreign exception from a timer, reported under its type; the timer keeps going.
  form->onTick = [&] {
    if (form->ticks == 1) throw std::runtime_error("bad");
  };
  text = AnswerNextBox();
  form->tiTick->SetEnabled(true);
  EXPECT_TRUE(RunUntil([&] { return form->ticks >= 3; }));
  EXPECT_EQ(*text, "std::runtime_error: bad");
}

TEST_F(FormsGui, WindowGrabsToPng) {
  DisplayLogLine(*form->DisplayMemo, "G:03 +016.06 +031.87 +016.31");
  const std::string file = testing::TempDir() + "forms_grab_" + std::to_string(getpid()) + ".png";
  ASSERT_TRUE(form->GrabToPng(file));
  QImage image(QString::fromStdString(file));
  EXPECT_EQ(image.width(), 420 * form->Widget()->devicePixelRatio());
  EXPECT_EQ(image.height(), 300 * form->Widget()->devicePixelRatio());
  std::remove(file.c_str());
}

TEST_F(FormsGui, WindowPlacementReadsBackWhatWasSet) {
  // The form was placed at 20,20 before its first show: it reads that back (no drift by
  // the frame at every save and restore), and a new place and size on a shown window
  // both hold.
  EXPECT_EQ(form->Left(), 20);
  EXPECT_EQ(form->Top(), 20);
  EXPECT_EQ(form->Widget()->frameGeometry().topLeft(), QPoint(20, 20));
  form->SetBounds(31, 42, 500, 360);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->Left(), 31);
  EXPECT_EQ(form->Top(), 42);
  EXPECT_EQ(form->Width(), 500);
  EXPECT_EQ(form->Height(), 360);
}

TEST_F(FormsGui, ClosingASecondaryFormHidesIt) {
  form->Close();
  EXPECT_EQ(form->closes, 1);
  EXPECT_FALSE(form->Visible());
  EXPECT_FALSE(form->Widget()->isVisible());
  // The close box goes the same way.
  form->Show();
  EXPECT_EQ(form->shows, 2);
  form->Widget()->close();
  EXPECT_EQ(form->closes, 2);
  EXPECT_FALSE(form->Visible());
  EXPECT_FALSE(Application->Terminated());
}

}  // namespace
}  // namespace nuv::test

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  static char name[] = "forms_gui_test";
  static char* args[] = {name, nullptr};
  nuv::TApplication app;
  if (app.Initialize(1, args) >= 0) return 1;
  return RUN_ALL_TESTS();
}
