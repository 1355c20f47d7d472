// The forms layer without widgets: the command line, the actions, the loop, signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "TestForm.h"

namespace nuv::test {
namespace {

struct TRun {
  // Overwritten by Initialize and then by Run, so -1 survives only as the parser's own "go on"
  // answer.
  int status = -1;
  std::string out;
  std::string err;
};

// Starts an application with the arguments, lets setup adjust the form, runs it, and
// lets check look at the form before everything is freed.
TRun RunApp(std::vector<std::string> args, const std::function<void(TTestForm&)>& setup = {},
            const std::function<void(TTestForm&)>& check = {}) {
  args.insert(args.begin(), "forms_console_test");
  std::vector<char*> argv;
  // The pointers reach into the strings of args, so args must not change from here on; as a
  // parameter it outlives the application below.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  TRun run;
  // Capture starts before the application exists and is read after its scope ends, so text written
  // while it is torn down counts too.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    TApplication app;
    run.status = app.Initialize(static_cast<int>(args.size()), argv.data());
    // Negative means the program should run. Zero or more is already the exit status, so no form
    // is created and neither setup nor check is called.
    if (run.status < 0) {
      TTestForm* form = nullptr;
      app.CreateForm(form);
      if (setup) setup(*form);
      run.status = app.Run();
      if (check) check(*form);
    }
  }
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

// The disabled DisconnectButton is clicked as well, to show that such an action is skipped without
// ending the run. The one --set accounts for the single change counted.
TEST(FormsConsole, ActionsRunInOrderAfterTheFirstShow) {
  std::vector<std::string> order;
  const TRun run = RunApp(
      {"--console", "--click", "SendButton", "--set", "ServerEdit=h\xC3\xA9llo", "--click",
       "SendButton", "--click", "DisconnectButton", "--click", "rbMinutes", "--wait", "60",
       "--quit-after", "30"},
      [&](TTestForm& f) {
        EXPECT_EQ(f.Widget(), nullptr);
        f.OnShow = [&](TObject*) {
          order.push_back("show");
          f.tiTick->SetEnabled(true);
          f.DisplayMemo->Lines()->Add("Received: '\xBB\x82'");  // raw bytes, code page 1252
        };
        f.OnClose = [&](TObject*, TCloseAction&) { order.push_back("close"); };
        f.onSend = [&] { order.push_back("send " + f.ServerEdit->Text()); };
      },
      [&](TTestForm& f) {
        EXPECT_EQ(f.changes, 1);
        EXPECT_EQ(f.disconnects, 0) << "disabled: a user's click does nothing";
        EXPECT_TRUE(f.rbMinutes->Checked());
        EXPECT_FALSE(f.rbSeconds->Checked());
        // 20 ms ticks during the 60 ms wait and the 30 ms before the close.
        EXPECT_GE(f.ticks, 3);
      });
  EXPECT_EQ(run.status, 0);
  // The two argument bytes C3 A9 reach the edit as the single code page 1252 byte E9, and turn
  // into C3 A9 again on standard output.
  EXPECT_EQ(order, (std::vector<std::string>{"show", "send localhost", "send h\xE9llo", "close"}));
  // The memo's lines on standard output, as UTF-8.
  EXPECT_EQ(run.out, "Received: '\xC2\xBB\xE2\x80\x9A'\nSend: localhost\nSend: h\xC3\xA9llo\n");
  EXPECT_EQ(run.err, "");
}

// With no --quit-after, only the Close inside the click handler can end this run.
TEST(FormsConsole, WithoutQuitAfterTheMainFormsCloseEndsTheRun) {
  const TRun run = RunApp({"--console", "--click", "SendButton"},
                          [](TTestForm& f) { f.onSend = [&f] { f.Close(); }; });
  EXPECT_EQ(run.status, 0);
}

TEST(FormsConsole, UnknownControlEndsWithStatus2WithoutClosing) {
  // Starts at -1, so that a final 0 proves check ran and found no close, rather than never having
  // been called.
  int closes = -1;
  const TRun run = RunApp({"--console", "--click", "NoSuchButton", "--quit-after", "0"}, {},
                          [&](TTestForm& f) { closes = f.closes; });
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(closes, 0);
  EXPECT_NE(run.err.find("no button or radio button named 'NoSuchButton'"), std::string::npos);

  // SendButton exists but is a button: --set accepts edits only, so the kind of control matters as
  // well as the name.
  const TRun set = RunApp({"--console", "--set", "SendButton=x"});
  EXPECT_EQ(set.status, 2);
  EXPECT_NE(set.err.find("no edit named 'SendButton'"), std::string::npos);
}

TEST(FormsConsole, EscapedExceptionIsReportedOnStandardErrorAndTheRunGoesOn) {
  int sends = 0;
  const TRun run = RunApp(
      {"--console", "--click", "SendButton", "--click", "SendButton", "--quit-after", "0"},
      [](TTestForm& f) {
        f.onSend = [&f] {
          // The form counts the click before it calls onSend, so only the first click throws. The
          // throw also skips that click's memo line, which leaves one "Send:" line on standard
          // output from two clicks.
          if (f.sends == 1) throw ETestError("boom");
        };
      },
      [&](TTestForm& f) { sends = f.sends; });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(run.err, "ETestError: boom\n");
  EXPECT_EQ(run.out, "Send: localhost\n");
}

TEST(FormsConsole, ExceptionOfATimerAndOnExceptionHook) {
  std::vector<std::string> seen;
  const TRun run = RunApp({"--console", "--wait", "200", "--quit-after", "0"}, [&](TTestForm& f) {
    // With this hook set, the exception goes to it instead of standard error, which therefore
    // stays empty. The sender tells which component's handler threw.
    Application->OnException = [&](TObject* sender, Exception& e) {
      seen.push_back(std::string(e.ClassName()) + ": " + e.Message() +
                     (sender == f.tiTick ? " (timer)" : ""));
    };
    f.onTick = [&f] {
      // Ticks 1 and 2 throw and later ones don't, so exactly two entries show that the timer
      // survives an exception and that each is reported once.
      if (f.ticks <= 2) throw ETestError("tick " + std::to_string(f.ticks));
    };
    f.tiTick->SetEnabled(true);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"ETestError: tick 1 (timer)", "ETestError: tick 2 (timer)"}));
  EXPECT_EQ(run.err, "");
}

TEST(FormsConsole, MessageBoxGoesToStandardError) {
  const TRun run =
      RunApp({"--console", "--click", "SendButton", "--quit-after", "0"}, [](TTestForm& f) {
        f.onSend = [] {
          ShowMessage("Invalid number- please fix.");
          // In console mode the box doesn't wait for an answer: a yes/no question returns IDYES at
          // once, and only its text is printed, not the caption "Q".
          EXPECT_EQ(Application->MessageBox("Sure?", "Q", MB_YESNO), IDYES);
        };
      });
  EXPECT_EQ(run.err, "Invalid number- please fix.\nSure?\n");
}

TEST(FormsConsole, SigtermClosesTheMainFormWithStatus0) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int closes = 0;
    const TRun run = RunApp(
        {"--console", "--wait", "10000"},
        [sig](TTestForm& f) {
          // The signal is raised from a tick, early in the 10 second wait, so the close has to cut
          // a pending action short.
          f.onTick = [sig] { std::raise(sig); };
          f.tiTick->SetEnabled(true);
        },
        [&](TTestForm& f) { closes = f.closes; });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(closes, 1);
  }
  // The handlers are gone with the application: the default action is back.
  struct sigaction sa {};
  // A null new action only queries the current one and changes nothing.
  sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(FormsConsole, ProcessMessagesDrainsTheQueueWithoutALoop) {
  RunApp({"--console", "--quit-after", "0"}, [](TTestForm& f) {
    bool seen = false;
    f.onMessage = [&](TMessage&) { seen = true; };
    // Setup is called before Run, so no loop is turning yet and ProcessMessages alone must deliver
    // this message.
    PostMessage(f.Handle(), WM_USER + 7, 0, 0);
    Application->ProcessMessages();
    EXPECT_TRUE(seen);
    // The handler refers to the local seen, and the form lives on into Run, so it is cleared
    // before seen goes out of scope.
    f.onMessage = nullptr;
  });
}

TEST(FormsConsole, GuiWithoutDisplayPointsToConsole) {
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    // The value is copied before unsetenv, which may invalidate the pointer from getenv. Variables
    // that were not set are not saved and so stay unset afterwards.
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    unsetenv(name);
  }
  const TRun run = RunApp({});
  for (const auto& [name, value] : saved) setenv(name, value.c_str(), 1);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no display"), std::string::npos);
  EXPECT_NE(run.err.find("--console"), std::string::npos);
}

// ---- the command line alone ---------------------------------------------------------

int Parse(TCommandLine& cmd, std::vector<std::string> args) {
  // A full path, so that Program() can be seen to keep just its last part, "prog".
  args.insert(args.begin(), "/usr/bin/prog");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return cmd.Parse(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, OptionsActionsAndProgramShorthands) {
  TCommandLine cmd;
  cmd.AddOption("--server", "HOST", "same as --set ServerEdit=HOST",
                [](TCommandLine& c, const std::string& v) { c.AddSet("ServerEdit", v); });
  ASSERT_EQ(Parse(cmd, {"--console", "--ini=/tmp/x.ini", "--server", "h", "--set", "E=a=b", "--set",
                        "E=", "--click", "B", "--wait", "0", "--quit-after", "250"}),
            -1);
  EXPECT_EQ(cmd.Program(), "prog");
  EXPECT_TRUE(cmd.Console());
  EXPECT_EQ(cmd.IniFile(), "/tmp/x.ini");
  EXPECT_EQ(cmd.IniFileOr("d.ini"), "/tmp/x.ini");
  EXPECT_EQ(cmd.QuitAfter(), 250);
  const auto& a = cmd.Actions();
  // The --server shorthand adds its set action in its place among the others: server, two sets,
  // click and wait make five. --console, --ini and --quit-after are settings, not actions.
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].Name + "|" + a[0].Text, "ServerEdit|h");
  // The text is split at the first "=", so "E=a=b" gives name E and text a=b. An empty text is
  // allowed, an empty name is not.
  EXPECT_EQ(a[1].Name + "|" + a[1].Text, "E|a=b");
  EXPECT_EQ(a[2].Name + "|" + a[2].Text, "E|");
  EXPECT_EQ(a[3].Kind, TConsoleAction::akClick);
  EXPECT_EQ(a[4].Kind, TConsoleAction::akWait);
  // An option name can be registered only once.
  EXPECT_THROW(cmd.AddOption("--server", "", "", nullptr), std::invalid_argument);
}

TEST(CommandLine, UsageErrorsAndHelp) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},      {"--set", "novalue"}, {"--set", "=x"}, {"--wait", "-1"},
      {"--wait", "1x"}, {"--quit-after"},     {"--console=1"}, {"--port", "0"}};
  for (const auto& args : bad) {
    // A new parser for each case, so nothing carries over from the one before.
    TCommandLine cmd;
    cmd.AddOption("--port", "PORT", "listening port", [](TCommandLine&, const std::string& v) {
      // An option's handler refuses a value by throwing std::invalid_argument, which Parse turns
      // into status 2 like its own usage errors.
      if (v == "0") throw std::invalid_argument("bad port '0'");
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(Parse(cmd, args), 2) << args[0];
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--help"), std::string::npos);
  }

  TCommandLine cmd;
  cmd.SetDescription("A test program.");
  cmd.AddOption("--port", "PORT", "listening port", [](TCommandLine&, const std::string&) {});
  testing::internal::CaptureStdout();
  // --help ends parsing where it stands, so the unknown option after it is not reported and the
  // status is 0.
  EXPECT_EQ(Parse(cmd, {"--help", "--bogus"}), 0);
  const std::string help = testing::internal::GetCapturedStdout();
  for (const char* part :
       {"Usage: prog", "A test program.", "--console", "--ini FILE", "--set NAME=TEXT",
        "--click NAME", "--wait MS", "--quit-after MS", "--port PORT", "SIGINT", "--help"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace nuv::test
