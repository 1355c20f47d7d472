// Kelvo2's start-up: the main window, then the about window, then the loop until the
// main window closes.
#include "Kelvo2/Kelvo2u1.h"
#include "Kelvo2/Kelvo2uAbt.h"

int main(int argc, char** argv) {
  nuv::TApplication app;
  nuv::TCommandLine& cmd = app.CommandLine();
  cmd.SetDescription(
      "Reads a network temperature sensor over TCP: Send connects and asks, auto-read asks\n"
      "again at an interval; each reply is logged as one decoded line.");
  cmd.AddOption("--server", "HOST", "action: the same as --set ServerEdit=HOST",
                [](nuv::TCommandLine& c, const std::string& v) { c.AddSet("ServerEdit", v); });
  cmd.AddOption("--port", "PORT", "action: the same as --set PortEdit=PORT",
                [](nuv::TCommandLine& c, const std::string& v) { c.AddSet("PortEdit", v); });
  const int rc = app.Initialize(argc, argv);
  if (rc >= 0) return rc;
  app.SetTitle("Kelvo2");
  app.CreateForm(nuv::Kelvo2f1);
  app.CreateForm(nuv::Kelvo2fAbt);
  return app.Run();
}
