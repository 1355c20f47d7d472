// Ombrix: the simulated sensor. One form; --port chooses the listening port, --bind the
// local address; --probes, --temperature, --drift and --fault what it reports and how it
// misbehaves (nothing of that unless asked for).
#include <stdexcept>
#include <string>

#include "Ombrix/Ombrix1.h"
#include "Ombrix/OmbrixFaults.h"

// The option callbacks write into port, bind and options by reference, so these locals are
// declared before the options are added and must outlive the parse. What the user typed reaches
// the form only after parsing has succeeded, through the setters near the end.
int main(int argc, char** argv) {
  nuv::TApplication app;
  std::string port = "5200";
  std::string bind = "0.0.0.0";
  nuv::TOmbrixOptions options;
  nuv::TCommandLine& cmd = app.CommandLine();
  cmd.SetDescription(
      "Ombrix simulates a network temperature sensor: it listens on TCP on all local\n"
      "addresses and answers each query (the bytes BB 82) with a ten-byte reply record\n"
      "whose third reading changes once a second.");
  cmd.AddOption("--port", "PORT",
                "listen on PORT, a number or a service name (5200 unless\ngiven)",
                [&port](nuv::TCommandLine&, const std::string& v) {
                  // Only an empty value is turned away here. Whether the text names a port that
                  // can be listened on shows later, when the form tries to listen, and is reported
                  // as exit status 1 with --console.
                  if (v.empty()) throw std::invalid_argument("--port needs a port");
                  port = v;
                });
  cmd.AddOption("--bind", "ADDR",
                "listen on the local address ADDR only (0.0.0.0, every\n"
                "IPv4 address, unless given; :: every address of IPv6 and\nIPv4, ::1 IPv6 loopback)",
                [&bind](nuv::TCommandLine&, const std::string& v) {
                  if (v.empty()) throw std::invalid_argument("--bind needs an address");
                  bind = v;
                });
  cmd.AddOption("--probes", "N",
                "report N probes, 1 to 8 (3 unless given); without\n"
                "--temperature probes 4 to 8 read 22.50, 19.25, 24.75, 12.50\n"
                "and 27.00 degrees",
                [&options](nuv::TCommandLine&, const std::string& v) {
                  // The parser throws for a bad count before the assignment happens, so Probes
                  // keeps 0, which stands for "not given" and leaves the three probes of the fixed
                  // record.
                  options.Probes = nuv::ParseOmbrixProbes(v);
                });
  cmd.AddOption("--temperature", "T",
                "every probe reads T degrees, -273 to 300; unless given they\n"
                "read 16.06, 31.87, and 16.00 plus the counter that moves once\n"
                "a second",
                [&options](nuv::TCommandLine&, const std::string& v) {
                  // Temperature is an optional, so --temperature 0 still counts as given:
                  // CustomReadings tests whether a value is present, not whether it is nonzero.
                  options.Temperature = nuv::ParseOmbrixTemperature(v);
                });
  cmd.AddOption("--drift", "",
                "each probe drifts slowly and smoothly about its reading, up to\n"
                "1.4 degrees over minutes, along a curve of its own (the same\n"
                "at every start); the third then no longer follows the counter.\n"
                "With --temperature or --drift a reading may hold the byte\n"
                "0xFF or 0x82: a client that ends a record at 0xFF (Kelvo1)\n"
                "then cuts it short",
                [&options](nuv::TCommandLine&, const std::string&) { options.Drift = true; });
  // The figures in this help repeat constants of OmbrixFaults.h by hand: 50 ms is
  // OmbrixSplitPauseMs, 200 ms OmbrixResetPauseMs, 5000 OmbrixRefuseMs and 10000
  // OmbrixRefuseEveryMs. Change both together. The 2 to 17 garbage bytes are 1 to 16 random ones
  // plus the closing 0xFF.
  cmd.AddOption("--fault", "KIND[:ARG]",
                "misbehave; repeatable, the kinds combine (but silent goes with\n"
                "refuse only, and reset-after and close-after exclude each other):\n"
                "split: each reply in pieces 50 ms apart (a record: markers,\n"
                "  count and readings, 0xFF)\n"
                "delay:MS: each reply MS ms after its query\n"
                "silent: accept, never answer (alone or with refuse)\n"
                "garbage: answer with 2 to 17 bytes that are no record\n"
                "  (never 0xBB, 0xFF last)\n"
                "reset-after:N: reset each connection 200 ms after its\n"
                "  N-th reply\n"
                "close-after:N: close each connection after its N-th reply\n"
                "refuse[:MS[:EVERY]]: after every EVERY ms of listening\n"
                "  (10000) close the listener and every client, refuse\n"
                "  connections for MS ms (5000), then listen again: a sensor\n"
                "  that reboots",
                [&options](nuv::TCommandLine&, const std::string& v) {
                  // Parsing looks at one fault alone, while AddFault compares it with those
                  // already collected, so a clash is reported at the later option: delay:800 is
                  // accepted, and a silent after it throws.
                  options.AddFault(nuv::ParseOmbrixFault(v));
                });
  cmd.DescribeExitStatus(0,
                         "the window was closed (SIGINT, SIGTERM, --quit-after, or its\n"
                         "close box)");
  cmd.DescribeExitStatus(1,
                         "with --console: it could not listen (the port is taken, or\n"
                         "the port or the address is not one to listen on)");
  cmd.AddExample("Ombrix --console --port 5200",
                 "serves every client on port 5200 until Ctrl+C or SIGTERM");
  // 21.5 degrees is exactly 344 sixteenths, the unit of the readings, so the reported value needs
  // no rounding.
  cmd.AddExample(
      "Ombrix --console --port 5201 --probes 2 --temperature 21.5 \\\n"
      "--fault delay:800",
      "a sensor of two probes reading 21.50 degrees that answers 800 ms late");
  // Here Ms is 2000 and EveryMs 4000, the refusal first and the listening time second, which makes
  // a cycle of 6 s.
  cmd.AddExample("Ombrix --console --bind 127.0.0.1 --port 5202 --fault refuse:2000:4000",
                 "listens on loopback only, and refuses connections for 2 s after\n"
                 "every 4 s of listening, as a sensor that reboots");
  // A result of zero or more is already the exit status, and the program ends before a form
  // exists; a negative one means carry on.
  const int rc = app.Initialize(argc, argv);
  if (rc >= 0) return rc;
  app.SetTitle("Ombrix");
  // CreateForm has to come first because the setters go through the OmbrixForm pointer, and they
  // come before Run so that port, address and options are in place when the loop starts.
  app.CreateForm(nuv::OmbrixForm);
  nuv::OmbrixForm->SetListenPort(port);
  nuv::OmbrixForm->SetListenAddr(bind);
  nuv::OmbrixForm->SetOptions(options);
  return app.Run();
}
