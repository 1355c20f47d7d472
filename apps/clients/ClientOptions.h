// What the two sensor clients share on the command line: --server and --port, the
// --interval shorthand, the controls both windows have and what the exit
// statuses mean.
#pragma once

#include <functional>
#include <string>

#include "clients/QueryStatus.h"
#include "forms/CommandLine.h"

namespace nuv {

struct TClientOptions {
  // --interval: seconds between auto-reads; 0 when not given.
  int IntervalSeconds = 0;
};

// The main form's query status; nullptr while there is no main form.
using TQueryStatusSource = std::function<const TQueryStatus*()>;
// Adds the program's own actions that make seconds the auto-read interval.
using TIntervalSteps = std::function<void(TCommandLine& cmd, const std::string& seconds)>;

// The longest --interval waits between Send and Start auto-read for the connection and
// the first reply: Kelvo2's time-out for a reply.
inline constexpr int kFirstReplyWaitMs = 5000;

// Adds the options (options must outlive the parse). --interval runs intervalSteps, then
// clicks Send, waits until the connection failed or the first reply came
// (kFirstReplyWaitMs at most) and clicks Start auto-read; intervalHelp says so.
void AddClientOptions(TCommandLine& cmd, TClientOptions& options, TQueryStatusSource status,
                      const std::string& intervalHelp, TIntervalSteps intervalSteps);

// The controls both clients have, for --help: aboutButton is the name of the button that
// shows the about window, autoReadHelp what buReadAgain does.
void DescribeClientControls(TCommandLine& cmd, const std::string& aboutButton,
                            const std::string& autoReadHelp);

// What the program ends with: Run's status, or after a normal end the last query's, so
// that a script sees whether the sensor answered.
inline int ClientExitStatus(int runStatus, const TQueryStatus* status) {
  return runStatus == 0 && status != nullptr ? status->Status() : runStatus;
}

}  // namespace nuv
