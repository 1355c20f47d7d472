/*
 * Turns the argument list into a TKelvodOptions in one pass from left to right, and raises
 * EKelvodConfigError at the first argument it cannot accept. Two lambdas in the loop fetch and
 * convert an option's value and move the loop's own index past it. Rules between options are
 * tested after the loop, so their order on the command line does not matter. A repeated option
 * overwrites its earlier value, except --sensor, which collects.
 */
#include "Kelvod/KelvodOptions.h"

#include "Kelvod/KelvodConfig.h"

namespace nuv {

namespace {

[[noreturn]] void Usage(const std::string& option, const std::string& detail) {
  throw EKelvodConfigError("", 0, "", option, detail + " (see --help)");
}

}  // namespace

TKelvodOptions ParseKelvodOptions(const std::vector<std::string>& args) {
  TKelvodOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the value, so the loop's ++i then steps past it. The next argument is taken
    // whatever it looks like, so "-w -5" hands "-5" on as the value. The reference a stays bound
    // to the option itself, which is what the error message names.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) Usage(a, "needs a value");
      return args[++i];
    };
    // The field is set only after the text has parsed. An option left out keeps an empty optional,
    // which tells "no limit" from a limit of 0 degrees.
    auto degrees = [&](std::optional<std::int32_t>& field) {
      const std::string& v = value();
      std::int32_t h = 0;
      if (!ParseDegrees(v, h)) Usage(a, "'" + v + "' is not a number of degrees");
      field = h;
    };
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a wrong argument beside --help still raises.
      o.Help = true;
    } else if (a == "--config") {
      o.Config = value();
      o.ConfigGiven = true;
    } else if (a == "--sensor") {
      o.Sensors.push_back(value());
    } else if (a == "--history") {
      o.History = value();
      o.HistoryGiven = true;
    } else if (a == "--listen") {
      o.Listen = value();
      // Tells an empty address given on purpose, which means no endpoint, from the option being
      // absent.
      o.ListenGiven = true;
      if (!ValidListenAddress(o.Listen))
        Usage(a, "'" + o.Listen +
                     "' is not ADDR:PORT (a dotted or [IPv6] address and a port), nor empty");
    } else if (a == "--json") {
      o.Json = true;
    } else if (a == "--once") {
      o.Once = true;
    } else if (a == "--check") {
      o.Check = value();
    } else if (a == "-w" || a == "--warn") {
      degrees(o.Limits.Warn);
    } else if (a == "-c" || a == "--crit") {
      degrees(o.Limits.Crit);
    } else if (a == "--low-warn") {
      degrees(o.Limits.LowWarn);
    } else if (a == "--low-crit") {
      degrees(o.Limits.LowCrit);
    } else {
      Usage(a, "unknown option");
    }
  }
  const TKelvodCheckLimits& l = o.Limits;
  // Tested once all arguments are read: "-w 30 --check lab" is as good as the other order.
  if (o.Check.empty() && (l.Warn || l.Crit || l.LowWarn || l.LowCrit))
    Usage("-w/-c", "thresholds go with --check");
  if (!o.Check.empty() && (o.Once || o.Json)) Usage("--check", "goes with neither --once nor --json");
  return o;
}

// A given --config wins even beside --sensor. An empty result means that no ini file is read.
std::string KelvodConfigFile(const TKelvodOptions& o) {
  if (o.ConfigGiven) return o.Config;
  return o.Sensors.empty() ? DefaultKelvodConfigFile() : std::string();
}

// The defaults are spelled out here as text, ports included, so a change to one of them has to be
// repeated here.
const char* KelvodHelpText() {
  return "Usage: Kelvod [options]\n"
         "Polls network temperature sensors and reports their readings and states.\n"
         "\n"
         "  --config FILE          the ini file (default $XDG_CONFIG_HOME/NUV/Kelvod.ini)\n"
         "  --sensor NAME=HOST:PORT\n"
         "                         a sensor from the command line (PORT 5200 if left out;\n"
         "                         an IPv6 HOST in brackets: [::1]:5200);\n"
         "                         without --config no ini file is read\n"
         "  --history DIR          folder of the CSV day files (default: the file's\n"
         "                         History=, else $XDG_DATA_HOME/NUV/history)\n"
         "  --listen ADDR:PORT     the HTTP endpoint: /metrics, /api/sensors, /events and\n"
         "                         the dashboard (default: the file's Listen=, else\n"
         "                         127.0.0.1:9520; IPv6 in brackets, [::1]:9520); an\n"
         "                         empty value: none\n"
         "  --json                 events as JSON lines instead of text\n"
         "  --once                 poll every sensor once; exit 0 when all are up, else 1\n"
         "  --check SENSOR         poll one sensor as a monitoring plugin: one status line,\n"
         "                         exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN\n"
         "  -w, --warn DEG         with --check: WARNING above DEG\n"
         "  -c, --crit DEG         with --check: CRITICAL above DEG\n"
         "  --low-warn DEG         with --check: WARNING below DEG\n"
         "  --low-crit DEG         with --check: CRITICAL below DEG\n"
         "  -h, --help             this text\n"
         "\n"
         "Signals: SIGINT and SIGTERM end the program (status 0), SIGHUP rereads the\n"
         "configuration. A bad configuration or command line ends it with status 2\n"
         "(with --check: status 3 and a TEMP UNKNOWN line).\n";
}

}  // namespace nuv
