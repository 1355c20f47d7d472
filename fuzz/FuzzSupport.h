// Pieces the fuzz targets share: settings bytes taken off the front of an input, the
// rest cut into chunks, and a check that stops the run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace nuv::fuzz {

// A broken invariant: the fuzzer keeps the input that led here as a crash.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

#define NUV_FUZZ_CHECK(cond) ((cond) ? (void)0 : ::nuv::fuzz::Fail(#cond, __FILE__, __LINE__))

// The settings bytes at the front of an input and the payload behind them. An input too
// short for its settings reads zeros, so every input is a valid one.
class TFuzzInput {
 public:
  TFuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// bytes cut into pieces for separate writes or reads. Seed 0 keeps them whole; otherwise
// its low three bits set the largest piece (1 to 128 bytes) and the lengths up to it come
// from a small generator seeded with it.
inline std::vector<std::string_view> Chunks(std::string_view bytes, std::uint8_t seed) {
  std::vector<std::string_view> out;
  const std::size_t most = std::size_t{1} << (seed & 7);
  std::uint32_t x = seed;
  while (!bytes.empty()) {
    x = x * 1103515245u + 12345u;
    const std::size_t n = seed == 0 ? bytes.size() : std::min(bytes.size(), 1 + (x >> 16) % most);
    out.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace nuv::fuzz
