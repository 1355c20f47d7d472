// Kelvod's command line.
#pragma once

#include <string>
#include <vector>

#include "Kelvod/KelvodOutput.h"

namespace nuv {

struct TKelvodOptions {
  std::string Config;  // --config FILE
  bool ConfigGiven = false;
  std::vector<std::string> Sensors;  // --sensor NAME=HOST:PORT, in order
  std::string History;               // --history DIR
  bool HistoryGiven = false;
  std::string Listen;  // --listen ADDR:PORT, empty: no HTTP endpoint
  bool ListenGiven = false;
  bool Json = false;
  bool Once = false;
  bool Help = false;
  std::string Check;  // --check SENSOR
  TKelvodCheckLimits Limits;
};

// Raises EKelvodConfigError (key: the option) for an unknown option, a missing or bad
// value, and options that do not go together.
TKelvodOptions ParseKelvodOptions(const std::vector<std::string>& args);

// The ini file to read: --config, else none when --sensor is given, else the default.
std::string KelvodConfigFile(const TKelvodOptions& o);

const char* KelvodHelpText();

}  // namespace nuv
