// Kelvo1's start-up: the command line, the main window, then the about window, and the
// loop until the main window closes.
#include <cstdio>

#include "Kelvo1/Kelvo1u1.h"
#include "Kelvo1/Kelvo1uAbt.h"
#include "clients/ClientOptions.h"

using namespace nuv;

namespace {

// Reads the global at each call instead of keeping a pointer: AddClientOptions gets this function
// before the form exists, and the form's destructor sets the global back to null. Null stands for
// no form, hence no status.
const TQueryStatus* MainFormStatus() {
  return Kelvo1f1 != nullptr ? &Kelvo1f1->QueryStatus() : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  TApplication app;
  TCommandLine& cmd = app.CommandLine();
  cmd.SetDescription(
      "Reads a network temperature sensor over TCP and shows each reply as one line;\n"
      "auto-read asks again every 2 seconds. Server, port and window placement are\n"
      "kept in the ini file.");
  TClientOptions options;
  // Kelvo1 has no control for the interval: the start-up sets its timer (below).
  AddClientOptions(cmd, options, MainFormStatus,
                   "action: auto-read every SECONDS seconds (1 to 2147483) instead\n"
                   "of every 2: --click SendButton, then, once the connection\n"
                   "failed or the first reply came (5 s at most), --click\n"
                   "buReadAgain",
                   [](TCommandLine&, const std::string&) {});
  DescribeKelvo1Controls(cmd);
  cmd.AddExample(
      "Kelvo1 --console --server 127.0.0.1 --port 5200 --interval 5 \\\n"
      "--quit-after 60000",
      "prints a reading every 5 seconds for a minute, then ends");
  cmd.AddExample(
      "Kelvo1 --console --server sensor1 --port 5200 \\\n"
      "--click SendButton --wait 2000 --quit-after 0",
      "asks once; the status says whether a good record came");
  // A result of 0 or more is an exit code and ends the program before a window is made; a negative
  // one means go on.
  const int rc = app.Initialize(argc, argv);
  if (rc >= 0) return rc;
  app.SetTitle("Kelvo1");
  try {
    app.CreateForm(Kelvo1f1);
    app.CreateForm(Kelvo1fAbt);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s: %s\n", cmd.Program().c_str(), e.ClassName(), e.Message().c_str());
    return 1;
  }
  // This has to follow CreateForm, as the form and its timer don't exist before. A value of 0 or
  // less leaves the timer at its 2000 ms; 5 gives 5000 ms, and 2147483 gives 2147483000, which
  // still fits in UINT.
  if (options.IntervalSeconds > 0)
    Kelvo1f1->tiReadAgain->SetInterval(static_cast<UINT>(options.IntervalSeconds) * 1000);
  return ClientExitStatus(app.Run(), MainFormStatus());
}
