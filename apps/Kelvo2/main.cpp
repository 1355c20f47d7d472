// Kelvo2's start-up: the main window, then the about window, then the loop until the
// main window closes.
#include "Kelvo2/Kelvo2u1.h"
#include "Kelvo2/Kelvo2uAbt.h"
#include "clients/ClientOptions.h"

namespace {

// Null until CreateForm has set Kelvo2f1, so callers have to accept a null pointer. Otherwise the
// result points at the object QueryStatus refers to, not at a copy.
const nuv::TQueryStatus* MainFormStatus() {
  return nuv::Kelvo2f1 != nullptr ? &nuv::Kelvo2f1->QueryStatus() : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  nuv::TApplication app;
  nuv::TCommandLine& cmd = app.CommandLine();
  cmd.SetDescription(
      "Reads a network temperature sensor over TCP: Send connects and asks, auto-read asks\n"
      "again at an interval; each reply is logged as one decoded line.");
  nuv::TClientOptions options;
  // MainFormStatus is handed over as a function, not as a value, because no form exists yet at
  // this point.
  nuv::AddClientOptions(cmd, options, MainFormStatus,
                        "action: auto-read every SECONDS seconds (1 to 2147483): the\n"
                        "same as --click rbSeconds --set eAutoReadInterval=SECONDS\n"
                        "--click SendButton, then, once the connection failed or the\n"
                        "first reply came (5 s at most), --click buReadAgain",
                        [](nuv::TCommandLine& c, const std::string& seconds) {
                          // The radio button is clicked before its interval is set, the order the
                          // help text above promises. With --interval 2 the text "2" goes to
                          // eAutoReadInterval.
                          c.AddClick("rbSeconds");
                          c.AddSet("eAutoReadInterval", seconds);
                        });
  nuv::DescribeKelvo2Controls(cmd);
  cmd.AddExample(
      "Kelvo2 --console --server 127.0.0.1 --port 5200 --interval 2 \\\n"
      "--quit-after 10000",
      "prints a reading every 2 seconds for 10 seconds, then ends");
  cmd.AddExample(
      "Kelvo2 --console --server sensor1 --port 5200 \\\n"
      "--click SendButton --wait 2000 --quit-after 0",
      "asks once; the status says whether a good record came");
  cmd.AddExample(
      "Kelvo2 --server 127.0.0.1 --port 5200 --click SendButton \\\n"
      "--wait 1000 --grab kelvo2.png --quit-after 0",
      "opens the window, asks once and saves the window as a picture");
  const int rc = app.Initialize(argc, argv);
  // A result of zero or more ends the program here with that exit status, before any window is
  // created; only a negative one goes on to the forms and the loop.
  if (rc >= 0) return rc;
  app.SetTitle("Kelvo2");
  app.CreateForm(nuv::Kelvo2f1);
  app.CreateForm(nuv::Kelvo2fAbt);
  return nuv::ClientExitStatus(app.Run(), MainFormStatus());
}
