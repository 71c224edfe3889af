#pragma once
// An opt-in trace of the start-up, for finding where a cold start spends its time:
// with KAVO_STARTUP_TRACE set, each mark prints
//   "startup: <what> at monotonic <µs>, processor <µs>"
// to stderr: the clock_gettime(CLOCK_MONOTONIC) of every process, so that the marks line
// up with those of a parent that timed the spawn, and the processor time the process
// has used so far. Without the variable a mark costs one cached check. Any thread.

#include <string_view>

namespace util {

bool startup_trace_enabled();
void startup_mark(std::string_view what);

}  // namespace util
