/*
 * Starts a program in GUI or console mode, keeps its forms, and dispatches the thread's queued
 * records until a quit record arrives. Initialize has to come before Run: it settles the mode,
 * builds the bridge to Qt for the GUI, and creates the runner for the command-line actions. Run
 * shows the main form, starts the runner and then stays in Qt's loop or in RunConsoleLoop.
 * DrainQueue and RunConsoleLoop both turn a quit record into the terminated flag and pass whatever
 * a handler throws to HandleException. Application and g_gui are process-wide, and the destructor
 * resets them.
 */
#include "forms/Application.h"

#include <cxxabi.h>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include <nuv/WndControl/WndControl.h>
#include "forms/AnsiText.h"
#include "forms/Console.h"
#include "forms/Form.h"
#include "forms/QtBridge.h"
#include <nuv/platform/messages/Messages.h>

namespace nuv {

TApplication* Application = nullptr;

namespace {

TScreen g_screen;
bool g_gui = false;

// An exception that is not one of ours, reported under its C++ type name.
class EForeignException : public Exception {
 public:
  EForeignException(std::string className, std::string message)
      : Exception(std::move(message)), className_(std::move(className)) {}
  const char* ClassName() const noexcept override { return className_.c_str(); }

 private:
  std::string className_;
};

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, so the text is copied and then freed; on
  // failure the raw name is used and free gets a null pointer, which it accepts.
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && readable != nullptr ? readable : name;
  std::free(readable);
  return out;
}

}  // namespace

TScreen* Screen = &g_screen;

bool GuiMode() { return g_gui; }

int TScreen::Width() const {
  // Qt is asked only in GUI mode; with no primary screen the console mode's size applies here too.
  const QScreen* s = g_gui ? QGuiApplication::primaryScreen() : nullptr;
  return s != nullptr ? s->geometry().width() : 1024;
}

int TScreen::Height() const {
  const QScreen* s = g_gui ? QGuiApplication::primaryScreen() : nullptr;
  return s != nullptr ? s->geometry().height() : 768;
}

void ShowMessage(const std::string& text) {
  Application->MessageBox(text, Application->Title(), MB_OK);
}

TApplication::TApplication() : TComponent(nullptr) { Application = this; }

TApplication::~TApplication() {
  Destroying();
  // The runner was handed this application and its command line, so it goes while both are still
  // whole.
  runner_.reset();
  // Forms and their widgets go before the QApplication.
  DestroyComponents();
  forms_.clear();
  mainForm_ = nullptr;
  // The callback captures this and must not outlive it. Only an Initialize that ran to its end has
  // set it.
  if (initialized_) SetApplicationProcessMessages(nullptr);
  // A quit record the loop did not take must not end a later loop of this thread.
  MSG msg;
  while (PeekMessage(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  bridge_.reset();
  g_gui = false;
  if (Application == this) Application = nullptr;
}

int TApplication::Initialize(int argc, char** argv) {
  const int rc = commandLine_.Parse(argc, argv);
  // Nothing is set up yet at this point, so the destructor has no callback to take back.
  if (rc >= 0) return rc;
  if (title_.empty()) title_ = commandLine_.Program();
  gui_ = !commandLine_.Console();
  if (gui_) {
    std::string why;
    if (!DisplayAvailable(why)) {
      std::fprintf(stderr, "%s: %s; use --console to run without windows.\n",
                   commandLine_.Program().c_str(), why.c_str());
      return 1;
    }
    bridge_ = std::make_unique<TQtBridge>(this);
    g_gui = true;
  }
  // The flag is kept outside this object: one left set by an earlier application would keep Run
  // out of its loop.
  SetApplicationTerminated(false);
  // What MessagePump of a component that is not multi-threaded runs.
  SetApplicationProcessMessages([this] { ProcessMessages(); });
  runner_ = std::make_unique<TConsoleRunner>(this, commandLine_);
  initialized_ = true;
  return -1;
}

void TApplication::AddForm(TForm* form) {
  forms_.push_back(form);
  // Set before DoCreate, so that the form's creation code already finds it through MainForm().
  if (mainForm_ == nullptr) mainForm_ = form;
  form->DoCreate();
}

// A form destroyed ahead of the application leaves the list here, so no dangling pointer stays in
// forms_ or mainForm_. No other form moves up to main form; the next one passed to AddForm would.
void TApplication::Notification(TComponent* c, TOperation op) {
  TComponent::Notification(c, op);
  if (op != TOperation::opRemove) return;
  for (auto it = forms_.begin(); it != forms_.end(); ++it) {
    if (*it == c) {
      forms_.erase(it);
      break;
    }
  }
  if (c == mainForm_) mainForm_ = nullptr;
}

TComponent* TApplication::FindFormComponent(const std::string& name) const {
  if (mainForm_ != nullptr)
    if (TComponent* c = mainForm_->FindComponent(name)) return c;
  for (TForm* f : forms_)
    if (f != mainForm_)
      if (TComponent* c = f->FindComponent(name)) return c;
  return nullptr;
}

int TApplication::Run() {
  if (mainForm_ == nullptr) return exitCode_;
  try {
    mainForm_->Show();
  } catch (...) {
    // A failure while showing is reported like one from a handler, and the run goes on.
    HandleException(mainForm_);
  }
  if (runner_) runner_->Start();
  if (gui_) {
    // A quit taken before the loop runs would be lost on Qt's side.
    if (!Terminated()) bridge_->Exec();
  } else {
    RunConsoleLoop();
  }
  return exitCode_;
}

void TApplication::RunConsoleLoop() {
  MSG msg;
  while (!Terminated()) {
    const BOOL r = GetMessage(&msg, 0, 0, 0);
    // GetMessage returns 0 for a quit record and -1 for an error; the error ends the loop without
    // setting the terminated flag.
    if (r == 0) {
      SetApplicationTerminated(true);
      break;
    }
    if (r == -1) break;
    TranslateMessage(&msg);
    try {
      DispatchMessage(&msg);
    } catch (...) {
      HandleException(this);
    }
  }
}

void TApplication::DrainQueue(int limit) {
  MSG msg;
  // Quit records count towards the limit as well: with a limit of 2 and three records queued, one
  // stays behind.
  for (int n = 0; limit < 0 || n < limit; ++n) {
    if (!PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) return;
    if (msg.message == WM_QUIT) {
      SetApplicationTerminated(true);
      if (bridge_) bridge_->Quit();
      // Records queued behind the quit record are still dispatched, within the limit.
      continue;
    }
    TranslateMessage(&msg);
    try {
      DispatchMessage(&msg);
    } catch (...) {
      HandleException(this);
    }
  }
}

void TApplication::ProcessMessages() {
  // Qt goes first, so records that its handlers post to this thread are taken by the drain below
  // in the same call.
  if (bridge_) bridge_->ProcessEvents();
  DrainQueue(-1);
}

bool TApplication::Terminated() const { return ApplicationTerminated(); }

void TApplication::Terminate() {
  if (quitPosted_) return;
  quitPosted_ = true;
  PostQuitMessage(0);
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, UINT flags) {
  // The low four bits choose the buttons and the next four the icon: 0x24 is MB_YESNO (0x04) with
  // MB_ICONQUESTION (0x20).
  const UINT buttons = flags & 0x0F;
  if (!gui_) {
    WriteConsoleLine(stderr, text);
    return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDYES : IDOK;
  }
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (flags & 0xF0) {
    case MB_ICONERROR:
      icon = QMessageBox::Critical;
      break;
    case MB_ICONQUESTION:
      icon = QMessageBox::Question;
      break;
    case MB_ICONWARNING:
      icon = QMessageBox::Warning;
      break;
    case MB_ICONINFORMATION:
      icon = QMessageBox::Information;
      break;
    default:
      break;
  }
  QMessageBox::StandardButtons qbuttons = QMessageBox::Ok;
  if (buttons == MB_OKCANCEL) qbuttons = QMessageBox::Ok | QMessageBox::Cancel;
  if (buttons == MB_YESNO) qbuttons = QMessageBox::Yes | QMessageBox::No;
  if (buttons == MB_YESNOCANCEL)
    qbuttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  // A main form that is missing or hidden cannot carry the box, which then opens without a parent.
  QWidget* parent = mainForm_ != nullptr && mainForm_->Visible() ? mainForm_->Widget() : nullptr;
  QMessageBox box(icon, ToQString(caption), ToQString(text), qbuttons, parent);
  switch (box.exec()) {
    case QMessageBox::Cancel:
      return IDCANCEL;
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    default:
      return IDOK;
  }
}

void TApplication::ShowException(const Exception& e) {
  const std::string text = std::string(e.ClassName()) + ": " + e.Message();
  if (gui_)
    MessageBox(text, title_, MB_OK | MB_ICONERROR);
  else
    WriteConsoleLine(stderr, text);
}

void TApplication::HandleException(TObject* sender) {
  // A bare throw with no exception in flight would end the process through std::terminate.
  if (!std::current_exception()) return;
  auto report = [&](Exception& e) {
    if (OnException)
      OnException(sender, e);
    else
      ShowException(e);
  };
  // Nothing may escape into the loop, not even from the report itself.
  try {
    try {
      // Rethrowing lets the catch clauses sort the exception by type. A std::runtime_error, for
      // instance, is wrapped and reported under that demangled name, while a thrown int ends in
      // the last clause.
      throw;
    } catch (Exception& e) {
      report(e);
    } catch (const std::exception& e) {
      EForeignException f(Demangle(typeid(e).name()), e.what());
      report(f);
    } catch (...) {
      EForeignException f("Exception", "unknown exception");
      report(f);
    }
  } catch (...) {
  }
}

}  // namespace nuv
