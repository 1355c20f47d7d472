// Shared by the benchmarks that run rounds: the spread of a figure over them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nuv::bench {

struct TSpread {
  double min = 0, median = 0, max = 0;
};

inline TSpread Spread(std::vector<double> v) {
  TSpread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  const std::size_t m = v.size() / 2;
  s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  return s;
}

}  // namespace nuv::bench
