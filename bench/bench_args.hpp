#pragma once
// The command line of a benchmark that runs another program it is told the path of.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace bench_support {

// Takes `flag PATH` out of the command line into `value` (kept as it was when absent),
// then hands the rest to the benchmark library. False when an argument is left that
// neither knows; the library has said which.
inline bool init_with_path_flag(int argc, char** argv, std::string_view flag, std::string& value) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == flag && i + 1 < argc) {
      value = argv[++i];
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  return !benchmark::ReportUnrecognizedArguments(n, rest.data());
}

}  // namespace bench_support
