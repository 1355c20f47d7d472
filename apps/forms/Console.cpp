#include "forms/Console.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "forms/AnsiText.h"
#include "forms/Application.h"
#include "forms/Buttons.h"
#include "forms/Edit.h"
#include "forms/Form.h"
#include "forms/MsgWindow.h"
#include <nuv/platform/messages/Messages.h>

namespace nuv {

namespace {

constexpr UINT kMsgStep = WM_USER + 1;
constexpr UINT kMsgQuit = WM_USER + 2;
constexpr UINT kMsgSignal = WM_USER + 3;
constexpr UINT_PTR kWaitTimer = 1;
constexpr UINT_PTR kQuitTimer = 2;
constexpr UINT_PTR kUntilTimer = 3;
// How often a wait for a condition looks at it again.
constexpr UINT kUntilPollMs = 10;

// Write end of the signal pipe, for the handler (one application at a time).
volatile std::sig_atomic_t g_signalFd = -1;

void OnSignal(int) {
  const int saved = errno;
  const char byte = 's';
  const int fd = g_signalFd;
  if (fd >= 0 && write(fd, &byte, 1) < 0) {
    // A full pipe already holds a signal that is not yet handled.
  }
  errno = saved;
}

}  // namespace

// The pipe's read end on the main thread's epoll: a signal becomes a record.
class TSignalWatch : public TIoWatch {
 public:
  TSignalWatch(int fd, HWND wnd) : fd_(fd), wnd_(wnd) {}
  void OnIoReady(std::uint32_t) override {
    char buf[64];
    while (read(fd_, buf, sizeof buf) > 0) {
    }
    PostMessage(wnd_, kMsgSignal, 0, 0);
  }

 private:
  int fd_;
  HWND wnd_;
};

TConsoleRunner::TConsoleRunner(TApplication* app, const TCommandLine& cmd)
    : app_(app),
      actions_(cmd.Actions()),
      quitAfter_(cmd.QuitAfter()),
      window_(std::make_unique<TMsgWindow>(app, [this](TMessage& m) { WndProc(m); })) {
  if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return;  // no signal handling then
  watch_ = std::make_unique<TSignalWatch>(pipe_[0], window_->Handle());
  GetThreadEpollFd();  // the queue must exist before a descriptor is watched on it
  WatchFd(GetCurrentThreadId(), pipe_[0], EPOLLIN, watch_.get());
  g_signalFd = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // A second signal while the first is still being handled ends the program at once.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, &oldInt_);
  sigaction(SIGTERM, &sa, &oldTerm_);
}

TConsoleRunner::~TConsoleRunner() {
  if (pipe_[0] < 0) return;
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  g_signalFd = -1;
  UnwatchFd(GetCurrentThreadId(), pipe_[0]);
  close(pipe_[0]);
  close(pipe_[1]);
}

void TConsoleRunner::Start() {
  next_ = 0;
  // A console run with nothing to do but serve or wait looks idle: a person at the
  // terminal is told that it runs and how to end it. Scripts and logs see nothing new.
  if (app_->ConsoleMode() && actions_.empty() && quitAfter_ < 0 && isatty(STDERR_FILENO) == 1) {
    std::fprintf(stderr, "%s: waiting for the network; Ctrl+C or SIGTERM ends it\n",
                 app_->CommandLine().Program().c_str());
    std::fflush(stderr);
  }
  PostMessage(window_->Handle(), kMsgStep, 0, 0);
}

void TConsoleRunner::WndProc(TMessage& m) {
  switch (m.Msg) {
    case kMsgStep:
      Step();
      break;
    case kMsgQuit:
    case kMsgSignal:
      CloseMainForm();
      break;
    case WM_TIMER:
      if (m.WParam == kUntilTimer) {
        if (actions_[next_ - 1].Until() || GetTickCount64() >= untilDeadline_) {
          KillTimer(window_->Handle(), kUntilTimer);
          Step();
        }
        break;
      }
      KillTimer(window_->Handle(), m.WParam);
      if (m.WParam == kWaitTimer)
        Step();
      else
        CloseMainForm();
      break;
    default:
      m.Result = DefWindowProc(window_->Handle(), m.Msg, m.WParam, m.LParam);
  }
}

void TConsoleRunner::Step() {
  while (next_ < actions_.size()) {
    const TConsoleAction a = actions_[next_++];
    if (a.Kind == TConsoleAction::akWait) {
      // 0 ms lets the records queued so far run.
      if (a.Ms == 0)
        PostMessage(window_->Handle(), kMsgStep, 0, 0);
      else
        SetTimer(window_->Handle(), kWaitTimer, static_cast<UINT>(a.Ms), nullptr);
      return;
    }
    if (a.Kind == TConsoleAction::akWaitUntil && !a.Until()) {
      untilDeadline_ = GetTickCount64() + static_cast<std::uint64_t>(a.Ms);
      SetTimer(window_->Handle(), kUntilTimer, kUntilPollMs, nullptr);
      return;
    }
    try {
      if (!RunAction(a)) return;
    } catch (...) {
      app_->HandleException(app_);
    }
    if (app_->Terminated()) return;
  }
  if (quitAfter_ == 0)
    PostMessage(window_->Handle(), kMsgQuit, 0, 0);
  else if (quitAfter_ > 0)
    SetTimer(window_->Handle(), kQuitTimer, static_cast<UINT>(quitAfter_), nullptr);
}

bool TConsoleRunner::RunAction(const TConsoleAction& a) {
  TComponent* c = app_->FindFormComponent(a.Name);
  switch (a.Kind) {
    case TConsoleAction::akSet:
      if (auto* edit = dynamic_cast<TEdit*>(c)) {
        edit->UserSetText(Utf8ToAnsi(a.Text));
        return true;
      }
      return Fail("--set: no edit named '" + a.Name + "'");
    case TConsoleAction::akClick:
      if (auto* button = dynamic_cast<TButtonControl*>(c)) {
        button->UserClick();
        return true;
      }
      return Fail("--click: no button or radio button named '" + a.Name + "'");
    case TConsoleAction::akGrab:
      if (app_->ConsoleMode()) {
        std::fprintf(stderr, "--grab %s: no window to grab in console mode\n", a.Name.c_str());
      } else if (app_->MainForm() == nullptr || !app_->MainForm()->GrabToPng(a.Name)) {
        std::fprintf(stderr, "--grab %s: cannot write the image\n", a.Name.c_str());
      }
      return true;
    default:
      return true;
  }
}

// A script naming a control the form does not have: say so and end with status 2,
// without the main form's closing (no ini file written for a run that went wrong).
bool TConsoleRunner::Fail(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", app_->CommandLine().Program().c_str(), text.c_str());
  std::fflush(stderr);
  app_->SetExitCode(2);
  app_->Terminate();
  return false;
}

void TConsoleRunner::CloseMainForm() {
  if (app_->MainForm() != nullptr)
    app_->MainForm()->Close();
  else
    app_->Terminate();
}

}  // namespace nuv
