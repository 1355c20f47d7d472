// Ombrix: the simulated sensor. One form; --port chooses the listening port, --bind the
// local address.
#include <stdexcept>
#include <string>

#include "Ombrix/Ombrix1.h"

int main(int argc, char** argv) {
  nuv::TApplication app;
  std::string port = "5200";
  std::string bind = "0.0.0.0";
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
  cmd.AddOption("--bind", "ADDR",
                "listen on the local address ADDR only (0.0.0.0, every\naddress, unless given)",
                [&bind](nuv::TCommandLine&, const std::string& v) {
                  if (v.empty()) throw std::invalid_argument("--bind needs an address");
                  bind = v;
                });
  const int rc = app.Initialize(argc, argv);
  if (rc >= 0) return rc;
  app.SetTitle("Ombrix");
  app.CreateForm(nuv::OmbrixForm);
  nuv::OmbrixForm->SetListenPort(port);
  nuv::OmbrixForm->SetListenAddr(bind);
  return app.Run();
}
