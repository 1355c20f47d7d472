// Runs the command line's actions once the main form is shown, closes the main form
// after --quit-after, and turns SIGINT and SIGTERM into the main form's closing.
// Works the same in both modes: it lives on the message layer's records and timers.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <vector>

#include <nuv/WndControl/WndHandler.h>
#include "forms/CommandLine.h"

namespace nuv {

class TApplication;
class TMsgWindow;
class TIoWatch;

class TConsoleRunner {
 public:
  // Installs the signal handlers (restored by the destructor).
  TConsoleRunner(TApplication* app, const TCommandLine& cmd);
  ~TConsoleRunner();
  TConsoleRunner(const TConsoleRunner&) = delete;
  TConsoleRunner& operator=(const TConsoleRunner&) = delete;

  // Queues the start of the actions, so that they run from the loop after the records
  // already queued (a form's own start-up message, for one).
  void Start();

 private:
  void WndProc(TMessage& msg);
  void Step();
  // False when the run stops here (a usage fault ended the program).
  bool RunAction(const TConsoleAction& a);
  bool Fail(const std::string& text);
  void CloseMainForm();

  TApplication* app_;
  std::vector<TConsoleAction> actions_;
  int quitAfter_;
  std::size_t next_ = 0;
  std::uint64_t untilDeadline_ = 0;  // when an akWaitUntil gives up, as a tick count
  std::unique_ptr<TMsgWindow> window_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<TIoWatch> watch_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace nuv
