#pragma once
// The statistics of paired runs: min and median of a run's figures or pair ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sched_counters.hpp"

namespace bench_support {

// REQUIRES: `v` is not empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// REQUIRES: `v` is not empty.
inline double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Counters "<name>_min" and "<name>_median" of one side's figures. REQUIRES: not empty.
inline void report_side(benchmark::State& st, const std::string& name, const std::vector<double>& figures) {
  st.counters[name + "_min"] = smallest(figures);
  st.counters[name + "_median"] = median(figures);
}

// Counters of a paired run's ratios and the load beside it: "ratio_pair_min",
// "ratio_pair_median", "load_start" and "load_end" (the load now). REQUIRES: not empty.
inline void report_pairs(benchmark::State& st, const std::vector<double>& ratios, double load_start) {
  st.counters["ratio_pair_min"] = smallest(ratios);
  st.counters["ratio_pair_median"] = median(ratios);
  st.counters["load_start"] = load_start;
  st.counters["load_end"] = load_average();
}

}  // namespace bench_support
