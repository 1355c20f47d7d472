// Kelvod: polls the configured sensors until SIGINT or SIGTERM, or once (--once), or
// one sensor as a monitoring plugin (--check).
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Kelvod/KelvodOptions.h"
#include "Kelvod/KelvodService.h"
#include <nuv/platform/rtl/CodePages.h>

using namespace nuv;

namespace {

constexpr int kUsageStatus = 2;

TKelvodConfig Load(const TKelvodOptions& o) {
  TKelvodConfig c = LoadKelvodConfig(KelvodConfigFile(o), o.Sensors);
  if (o.HistoryGiven) c.History = o.History;
  if (o.ListenGiven) c.Http.Listen = o.Listen;
  return c;
}

const TKelvodSensorConfig* FindSensor(const TKelvodConfig& c, const std::string& name) {
  for (const TKelvodSensorConfig& s : c.Sensors)
    if (s.Name == name) return &s;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists (look-ups and the history start their own), so that these
  // signals reach only the loop's signal descriptor.
  BlockKelvodSignals({SIGINT, SIGTERM, SIGHUP});
  signal(SIGPIPE, SIG_IGN);
  SetACP(CP_UTF8);
  // Buffers of a few MB (each /metrics answer of many sensors) come from the heap and
  // stay there when freed, so the next scrape reuses their pages instead of mapping and
  // faulting in fresh ones.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A monitoring system runs the plugin: a command line or file it cannot use is the
  // plugin's UNKNOWN, with its status line, not the program's usage status.
  const bool plugin = std::find(args.begin(), args.end(), "--check") != args.end();
  try {
    const TKelvodOptions o = ParseKelvodOptions(args);
    if (o.Help) {
      std::fputs(KelvodHelpText(), stdout);
      return 0;
    }
    TKelvodConfig config = Load(o);
    if (!o.Check.empty()) {
      const TKelvodSensorConfig* s = FindSensor(config, o.Check);
      if (s == nullptr) throw EKelvodConfigError("", 0, "", "--check", "no sensor named '" + o.Check + "'");
      return RunKelvodCheck(*s, o.Limits, [](const std::string& l) { std::printf("%s\n", l.c_str()); },
                            true);
    }
    TKelvodService service(std::move(config));
    service.SetJson(o.Json);
    service.SetOnce(o.Once);
    service.SetReload([o] { return Load(o); });
    service.HandleSignals();
    return service.Run();
  } catch (const EKelvodConfigError& e) {
    std::fprintf(stderr, "Kelvod: %s\n", e.Message().c_str());
    if (plugin) {
      std::printf("TEMP UNKNOWN - %s\n", e.Message().c_str());
      return KelvodCheckUnknown;
    }
    return kUsageStatus;
  } catch (const Exception& e) {
    std::fprintf(stderr, "Kelvod: %s: %s\n", e.ClassName(), e.Message().c_str());
    return 1;
  }
}
