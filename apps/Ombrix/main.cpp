// Ombrix: the simulated sensor. One form; --port chooses the listening port.
#include <stdexcept>
#include <string>

#include "Ombrix/Ombrix1.h"

int main(int argc, char** argv) {
  nuv::TApplication app;
  std::string port = "5200";
  nuv::TCommandLine& cmd = app.CommandLine();
  cmd.SetDescription(
      "Ombrix simulates a network temperature sensor: it listens on TCP on all local\n"
      "addresses and answers each query (the bytes BB 82) with a ten-byte reply record\n"
      "whose third reading changes once a second.");
  cmd.AddOption("--port", "PORT",
                "listen on PORT, a number or a service name (5200 unless\ngiven)",
                [&port](nuv::TCommandLine&, const std::string& v) {
                  if (v.empty()) throw std::invalid_argument("--port needs a port");
                  port = v;
                });
  const int rc = app.Initialize(argc, argv);
  if (rc >= 0) return rc;
  app.SetTitle("Ombrix");
  app.CreateForm(nuv::OmbrixForm);
  nuv::OmbrixForm->SetListenPort(port);
  return app.Run();
}
