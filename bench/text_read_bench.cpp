// Line reading: TNuvStreamReader::ReadLine over a 100 MB UTF-8 file, beside
// std::getline on std::ifstream over the same file in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nuv/Streams/Streams.h>
#include <nuv/platform/rtl/CodePages.h>

namespace {

// One generated text file, built once through File(), feeds every benchmark here, so the readers
// get identical bytes. Each timed pass opens the file anew, reads it to the end and checks its
// line count against the one recorded while writing. The reporter collects the rates as runs
// finish and prints the ratios once all are done.
constexpr std::size_t kFileSize = 100u * 1024 * 1024;

// A temporary folder with the generated text file, removed at exit.
struct TextFile {
  std::string dir;
  std::string path;
  std::size_t lines = 0;

  TextFile() {
    // mkdtemp overwrites the six X characters in place, so the template needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = dir + "/text.txt";
    // Lines of 0 to 159 bytes, mostly ASCII with some two- and three-byte characters.
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes the file the same on every
    // run. Callers shift down to the high bits, because the low bits of such a generator repeat
    // after short periods.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    std::ofstream out(path, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    while (written < kFileSize) {
      line.clear();
      // A multi-byte character may overshoot len: with len 127 and 126 bytes present, a three-byte
      // one gives 129.
      const std::uint32_t len = next() >> 25;  // 0..127
      while (line.size() < len) {
        const std::uint32_t r = next() >> 24;
        if (r < 8)
          line += "\xC3\xA9";
        else if (r < 10)
          line += "\xE2\x82\xAC";
        else
          line += static_cast<char>('a' + r % 26);
      }
      line += '\n';
      out << line;
      written += line.size();
      ++lines;
    }
  }
  ~TextFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TextFile& File() {
  static TextFile file;
  return file;
}

// Line is std::string (the bytes of each line) or std::u16string (converted).
template <typename Line>
void ReadAllLines(benchmark::State& state, std::int32_t bufferSize) {
  nuv::SetACP(1252);
  const TextFile& f = File();
  for (auto _ : state) {
    nuv::TNuvStreamReader reader(f.path, false, nuv::CP_UTF8, bufferSize);
    Line line;
    std::size_t lines = 0;
    while (reader.ReadLine(line)) ++lines;
    // Every generated line ends in '\n', so a correct reader reports exactly that many lines and
    // no empty extra one.
    if (lines != f.lines) state.SkipWithError("line count differs");
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_NuvReadLine(benchmark::State& state) {
  ReadAllLines<std::string>(state, static_cast<std::int32_t>(state.range(0)));
}
BENCHMARK(BM_NuvReadLine)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NuvReadLineWide(benchmark::State& state) { ReadAllLines<std::u16string>(state, 65536); }
BENCHMARK(BM_NuvReadLineWide)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdGetline(benchmark::State& state) {
  const TextFile& f = File();
  for (auto _ : state) {
    std::ifstream in(f.path, std::ios::binary);
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) ++lines;
    if (lines != f.lines) state.SkipWithError("line count differs");
    benchmark::DoNotOptimize(line);
  }
  // The file may exceed kFileSize by part of its last line; all readers use the same figure, so
  // the ratios are unaffected.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_StdGetline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the throughput of each reader against std::getline after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      // Aggregates such as mean or stddev are left out; with repetitions, the last one replaces
      // the earlier rates.
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        rates_[run.benchmark_name()] = it->second.value / 1e6;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // UseRealTime adds the "/real_time" suffix to the name. When a filter leaves this benchmark
    // out, no ratios are printed.
    const auto base = rates_.find("BM_StdGetline/real_time");
    if (base == rates_.end()) return;
    for (const auto& [name, rate] : rates_)
      std::printf("%-36s %8.1f MB/s  ratio to std::getline %.2f\n", name.c_str(), rate,
                  rate / base->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  File();  // generated before the first timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
