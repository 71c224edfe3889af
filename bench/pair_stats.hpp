#pragma once
// The statistics of paired runs: min and median of a run's figures or pair ratios.

#include <algorithm>
#include <vector>

namespace bench_support {

// REQUIRES: `v` is not empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// REQUIRES: `v` is not empty.
inline double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace bench_support
