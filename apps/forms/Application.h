// The application object: start-up mode, forms, the main loop, message processing,
// message boxes and the report of an exception that escaped a handler.
//
// Two modes, chosen once by Initialize from the command line: the GUI (Qt widgets) and
// the console mode (--console: no widgets, memo lines on standard output, message boxes
// and exception reports on standard error, the message layer's own loop).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forms/CommandLine.h"
#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/SysUtils.h>

namespace nuv {

class TForm;
class TMsgWindow;
class TQtBridge;
class TConsoleRunner;

// Message-box flags and answers, with the platform's values.
inline constexpr UINT MB_OK = 0x00;
inline constexpr UINT MB_OKCANCEL = 0x01;
inline constexpr UINT MB_YESNOCANCEL = 0x03;
inline constexpr UINT MB_YESNO = 0x04;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

using TExceptionEvent = std::function<void(TObject* Sender, Exception& E)>;

// True once Initialize chose the GUI; controls created then get widgets.
bool GuiMode();

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;
  const char* ClassName() const override { return "TApplication"; }

  // Add program options here before Initialize.
  TCommandLine& CommandLine() { return commandLine_; }
  // Parses the command line and starts the chosen mode. Returns -1 to go on, otherwise
  // the exit status to end with (--help: 0; a bad option: 2; no display: 1), after
  // printing why. argv must outlive the application.
  int Initialize(int argc, char** argv);
  bool ConsoleMode() const { return !gui_; }

  // Creates a form owned by the application and runs its OnCreate; the first form
  // created is the main form.
  template <class T>
  void CreateForm(T*& form) {
    form = new T(this);
    AddForm(form);
  }
  TForm* MainForm() const { return mainForm_; }
  int FormCount() const { return static_cast<int>(forms_.size()); }
  TForm* Forms(int i) const { return forms_.at(static_cast<std::size_t>(i)); }

  // Shows the main form, runs the command-line actions and then the loop until the
  // application terminates (the main form closed). Returns ExitCode.
  int Run();
  // Qt's pending events (GUI) and every record of the calling thread's queue.
  void ProcessMessages();
  bool Terminated() const;
  // Ends the loop (a quit record, as the platform does; one however often it is called).
  void Terminate();
  int ExitCode() const { return exitCode_; }
  void SetExitCode(int code) { exitCode_ = code; }

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title) { title_ = title; }

  // GUI: a modal box; console: the text on standard error and the first button's
  // answer. Texts are in the ANSI code page.
  int MessageBox(const std::string& text, const std::string& caption, UINT flags);
  // Call from inside a catch block: OnException when assigned, else ShowException.
  // Anything may have been thrown; it is reported as "class name: message".
  void HandleException(TObject* sender);
  void ShowException(const Exception& e);
  TExceptionEvent OnException;

  // A control or other component of a form, by name: the main form first, then the
  // others in order of creation.
  TComponent* FindFormComponent(const std::string& name) const;

  // Used by the message bridge and the loops: takes and dispatches queued records, at
  // most limit (all when negative); a quit record terminates.
  void DrainQueue(int limit);

 protected:
  void Notification(TComponent* c, TOperation op) override;

 private:
  void AddForm(TForm* form);
  void RunConsoleLoop();

  TCommandLine commandLine_;
  bool gui_ = false;
  bool initialized_ = false;
  std::string title_;
  int exitCode_ = 0;
  bool quitPosted_ = false;
  TForm* mainForm_ = nullptr;
  std::vector<TForm*> forms_;
  std::unique_ptr<TQtBridge> bridge_;
  std::unique_ptr<TConsoleRunner> runner_;
};

// The one application object of the process (set by its constructor).
extern TApplication* Application;

// The screen the forms are shown on (a fixed 1024 x 768 in console mode).
class TScreen {
 public:
  int Width() const;
  int Height() const;
};
extern TScreen* Screen;

// A box with an OK button and the application's title.
void ShowMessage(const std::string& text);

}  // namespace nuv
