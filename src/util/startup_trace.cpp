#include "util/startup_trace.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace util {

bool startup_trace_enabled() {
  static const bool enabled = std::getenv("KAVO_STARTUP_TRACE") != nullptr;
  return enabled;
}

void startup_mark(std::string_view what) {
  if (!startup_trace_enabled()) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long us = static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  // The processor time of the whole process so far: on a busy machine the wall-clock
  // gaps between marks say little on their own.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  const long long cpu_us = static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  // One write per mark, so that marks from several threads do not interleave.
  std::fprintf(stderr, "startup: %.*s at monotonic %lld us, processor %lld us\n", static_cast<int>(what.size()),
               what.data(), us, cpu_us);
}

}  // namespace util
