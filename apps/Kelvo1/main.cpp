// Kelvo1's start-up: the command line, the main window, then the about window, and the
// loop until the main window closes.
#include <cstdio>

#include "Kelvo1/Kelvo1u1.h"
#include "Kelvo1/Kelvo1uAbt.h"

using namespace nuv;

int main(int argc, char** argv) {
  TApplication app;
  TCommandLine& cmd = app.CommandLine();
  cmd.SetDescription(
      "Reads a network temperature sensor over TCP and shows each reply as one line;\n"
      "auto-read asks again every 2 seconds. Server, port and window placement are\n"
      "kept in the ini file.");
  // The options are registered before Initialize receives the arguments, so that it can recognise
  // them.
  cmd.AddOption("--server", "HOST", "action: the same as --set ServerEdit=HOST",
                [](TCommandLine& c, const std::string& v) { c.AddSet("ServerEdit", v); });
  cmd.AddOption("--port", "PORT", "action: the same as --set PortEdit=PORT",
                [](TCommandLine& c, const std::string& v) { c.AddSet("PortEdit", v); });
  // Zero or more is an exit code and ends the program here; a negative value means carry on.
  const int rc = app.Initialize(argc, argv);
  if (rc >= 0) return rc;
  app.SetTitle("Kelvo1");
  // An Exception while a window is being created is printed to stderr and ends the program with
  // code 1. Run is outside this block, so its exceptions are not handled here.
  try {
    app.CreateForm(Kelvo1f1);
    app.CreateForm(Kelvo1fAbt);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s: %s\n", cmd.Program().c_str(), e.ClassName(), e.Message().c_str());
    return 1;
  }
  return app.Run();
}
