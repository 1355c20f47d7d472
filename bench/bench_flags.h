// Shared by the benchmarks whose runs drift with a shared machine's load: default flags
// ahead of the command line's, which come later and win.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace nuv::bench {

// benchmark::Initialize with defaults (such as repetitions and interleaving) put before
// the given arguments; false when an argument was not recognised.
inline bool InitializeWithDefaults(int argc, char** argv, std::initializer_list<const char*> defaults) {
  // The library may keep pointers into the arguments: they live as long as the program.
  static std::vector<std::string> storage;
  static std::vector<char*> args;
  storage.assign(defaults.begin(), defaults.end());
  args.assign(1, argv[0]);
  for (std::string& s : storage) args.push_back(s.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

}  // namespace nuv::bench
