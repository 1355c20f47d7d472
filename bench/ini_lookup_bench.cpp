// Ini look-ups stay O(1): 10,000 ReadString calls on files of 1,000 and of 100,000
// keys; the time of one look-up in the large file should stay within 2x of the small.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nuv/IniFiles/IniFiles.h>
#include <nuv/platform/rtl/CodePages.h>

namespace {

constexpr int kKeysPerSection = 100;
constexpr int kLookUps = 10000;

struct IniFixture {
  std::string dir;
  std::unique_ptr<nuv::TNuvUtf8IniFile> ini;
  std::vector<std::pair<std::string, std::string>> probes;  // section, key

  explicit IniFixture(int keys) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    const std::string path = dir + "/bench.ini";
    {
      std::ofstream out(path, std::ios::binary);
      for (int k = 0; k < keys; ++k) {
        if (k % kKeysPerSection == 0) out << "[Section" << k / kKeysPerSection << "]\r\n";
        out << "Key" << k << "=Value number " << k << "\r\n";
      }
    }
    nuv::SetACP(1252);
    ini = std::make_unique<nuv::TNuvUtf8IniFile>(path, true);
    std::uint32_t seed = 7;
    for (int i = 0; i < kLookUps; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const int k = static_cast<int>(seed % static_cast<std::uint32_t>(keys));
      probes.emplace_back("SECTION" + std::to_string(k / kKeysPerSection), "key" + std::to_string(k));
    }
  }
  ~IniFixture() {
    ini.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_IniReadString(benchmark::State& state) {
  IniFixture f(static_cast<int>(state.range(0)));
  f.ini->ReadString("Section0", "Key0", "");  // builds the hashes once
  for (auto _ : state) {
    for (const auto& [section, key] : f.probes) {
      std::string v = f.ini->ReadString(section, key, "");
      if (v.empty()) state.SkipWithError("missing key");
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookUps);
}
// Repeated, and compared by the medians: the large file's look-ups wait on memory, and
// other work on the machine moves them more than the small file's.
BENCHMARK(BM_IniReadString)
    ->Arg(1000)
    ->Arg(100000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        nsPerLookUp_[run.run_name.args] =
            run.GetAdjustedRealTime() * 1e6 / kLookUps;  // time unit is ms
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto small = nsPerLookUp_.find("1000");
    const auto large = nsPerLookUp_.find("100000");
    if (small == nsPerLookUp_.end() || large == nsPerLookUp_.end()) return;
    std::printf("ns per look-up: 1,000 keys %.1f, 100,000 keys %.1f, ratio %.2f\n", small->second,
                large->second, large->second / small->second);
  }

 private:
  std::map<std::string, double> nsPerLookUp_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
