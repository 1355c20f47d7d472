/*
 * Builds the command-line part that the sensor clients share, by turning options into scripted
 * actions on the main window rather than calling the form directly. --server and --port become
 * edits of a control, and --interval becomes a chain of set-up steps, a click, a bounded wait and
 * another click. The caller supplies what differs between programs: the interval steps, the source
 * of the query status and some help texts.
 */
#include "clients/ClientOptions.h"

#include <stdexcept>

namespace nuv {

namespace {

// Whole seconds whose milliseconds fit a timer's 32-bit signed interval.
constexpr long long kMaxIntervalSeconds = 2147483;

}  // namespace

// The --interval callback runs after this function has returned, so it owns status and
// intervalSteps by move but holds options only by reference.
void AddClientOptions(TCommandLine& cmd, TClientOptions& options, TQueryStatusSource status,
                      const std::string& intervalHelp, TIntervalSteps intervalSteps) {
  cmd.AddOption("--server", "HOST", "action: the same as --set ServerEdit=HOST",
                [](TCommandLine& c, const std::string& v) { c.AddSet("ServerEdit", v); });
  cmd.AddOption("--port", "PORT", "action: the same as --set PortEdit=PORT",
                [](TCommandLine& c, const std::string& v) { c.AddSet("PortEdit", v); });
  cmd.AddOption("--interval", "SECONDS", intervalHelp,
                [&options, status = std::move(status), steps = std::move(intervalSteps)](
                    TCommandLine& c, const std::string& v) {
                  long long seconds = 0;
                  // The lower bound of 1 keeps 0 free to mean "not given". At the upper bound,
                  // 2147483 s is 2147483000 ms, just under the 32-bit limit of 2147483647; one
                  // second more would exceed it.
                  if (!ParseWholeNumber(v, 1, kMaxIntervalSeconds, seconds))
                    throw std::invalid_argument("--interval needs whole seconds from 1 to " +
                                                std::to_string(kMaxIntervalSeconds) + ", not '" +
                                                v + "'");
                  // A second one would click Stop auto-read.
                  if (options.IntervalSeconds != 0)
                    throw std::invalid_argument("--interval given twice");
                  options.IntervalSeconds = static_cast<int>(seconds);
                  // The program's own steps are added first so that the interval is set before
                  // auto-read starts; they get the text as typed, not the parsed number.
                  steps(c, v);
                  c.AddClick("SendButton");
                  // Without a main form there is nothing to wait for, so a null status ends the
                  // wait at once. The lambda copies status because the condition is evaluated
                  // later.
                  c.AddWaitUntil(
                      [status] {
                        const TQueryStatus* s = status();
                        return s == nullptr || !s->Busy();
                      },
                      kFirstReplyWaitMs);
                  c.AddClick("buReadAgain");
                });
  // These statuses come from the last query only when Run returned 0; ClientExitStatus passes any
  // other result through unchanged.
  cmd.DescribeExitStatus(TQueryStatus::kAnswered,
                         "the window was closed (Quit, SIGINT, SIGTERM, --quit-after)\n"
                         "and the last query was answered with a good record, or no\n"
                         "query was made (a query still waiting at the end counts as\n"
                         "the one before it)");
  cmd.DescribeExitStatus(TQueryStatus::kNoConnection,
                         "the last connection was refused, timed out or could not be\n"
                         "resolved, or it broke while a query waited");
  cmd.DescribeExitStatus(TQueryStatus::kNoGoodReply,
                         "the last reply was bad (a \"B:\" line) or did not come");
}

void DescribeClientControls(TCommandLine& cmd, const std::string& aboutButton,
                            const std::string& autoReadHelp) {
  cmd.DescribeControl("ServerEdit", "edit", "the sensor's host name or IPv4 address");
  cmd.DescribeControl("PortEdit", "edit", "the sensor's port, a number or a service name");
  cmd.DescribeControl("SendButton", "button",
                      "connect and ask for a record; once connected, ask again");
  cmd.DescribeControl("DisconnectButton", "button", "close the connection (while connected)");
  cmd.DescribeControl("buReadAgain", "button", autoReadHelp);
  cmd.DescribeControl("buClearMemo", "button", "clear the log");
  // The about button is the one control whose name differs between the clients, hence the
  // parameter.
  cmd.DescribeControl(aboutButton, "button", "show the about window");
  cmd.DescribeControl("buCloseAbout", "button", "hide the about window");
  cmd.DescribeControl("buQuit", "button", "close the window and end the program");
}

}  // namespace nuv
