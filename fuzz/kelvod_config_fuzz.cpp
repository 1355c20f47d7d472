// Kelvod's configuration file from arbitrary bytes.
//
// Input: the file's bytes.
//
// Checked: loading either refuses the file with an error that names it, or gives at
// least one sensor, each with a server, a name no other sensor has (case ignored), an
// interval and a time-out in their ranges, probe names that are not empty, Low below
// High; a listen address the endpoint accepts; an MQTT topic without wildcards.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "Kelvod/KelvodConfig.h"

using namespace nuv;

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "nuv-kelvod-fuzz-XXXXXX").string();
    NUV_FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    static std::string removeAtExit = dir;
    std::atexit([] { std::filesystem::remove_all(removeAtExit); });
    return dir + "/Kelvod.ini";
  }();
  return path;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = FilePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const TKelvodConfig c = LoadKelvodConfig(path, {});
    NUV_FUZZ_CHECK(!c.Sensors.empty());
    NUV_FUZZ_CHECK(ValidListenAddress(c.Http.Listen));
    NUV_FUZZ_CHECK(!c.Mqtt.Topic.empty() && c.Mqtt.Topic.find_first_of("+#") == std::string::npos);
    std::set<std::string> names;
    for (const TKelvodSensorConfig& s : c.Sensors) {
      NUV_FUZZ_CHECK(!s.Server.empty());
      NUV_FUZZ_CHECK(names.insert(Lower(s.Name)).second);
      NUV_FUZZ_CHECK(s.IntervalMs >= 100 && s.IntervalMs <= 86400000u);
      NUV_FUZZ_CHECK(s.TimeoutMs >= 100 && s.TimeoutMs <= 3600000u);
      NUV_FUZZ_CHECK(s.PortNum != 0);
      NUV_FUZZ_CHECK(!(s.High && s.Low) || *s.Low < *s.High);
      NUV_FUZZ_CHECK(s.Hysteresis >= 0);
      for (std::size_t i = 0; i < s.Names.size() + 1; ++i) NUV_FUZZ_CHECK(!s.ProbeName(i).empty());
    }
  } catch (const EKelvodConfigError& e) {
    NUV_FUZZ_CHECK(e.File() == path);
    NUV_FUZZ_CHECK(e.Message().rfind(path, 0) == 0);
  }
  return 0;
}
