#pragma once
// What the scheduler costs a benchmark's work: the context switches and futex calls of
// this process (every thread, including those started after the counters), and the
// machine's load average to print beside each figure.
//
// The counters are the kernel's own (perf_event_open): software context switches and
// the syscalls:sys_enter_futex tracepoint, which needs tracefs mounted (`perf stat -e
// syscalls:sys_enter_futex true` mounts it) and a perf_event_paranoid that lets the
// user count. Where a counter cannot be opened its figures read -1. Open them before
// the application starts its threads: only threads made later inherit them. Child
// processes inherit them too, so read them around work no child does.

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench_support {

class SchedCounters {
 public:
  SchedCounters() {
    switches_ = open_counter(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES);
    long futex_id = -1;
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream in(std::string(root) + "/events/syscalls/sys_enter_futex/id");
      if (in >> futex_id) break;
    }
    if (futex_id >= 0) futex_ = open_counter(PERF_TYPE_TRACEPOINT, static_cast<std::uint64_t>(futex_id));
  }
  ~SchedCounters() {
    if (switches_ >= 0) ::close(switches_);
    if (futex_ >= 0) ::close(futex_);
  }
  SchedCounters(const SchedCounters&) = delete;
  SchedCounters& operator=(const SchedCounters&) = delete;

  struct Reading {
    std::int64_t switches = -1;
    std::int64_t futex = -1;
  };
  Reading read() const { return {value(switches_), value(futex_)}; }

  // Per unit of work between two readings; -1 when a counter is missing.
  static double per_unit(std::int64_t before, std::int64_t after, double units) {
    if (before < 0 || after < 0 || units <= 0) return -1;
    return static_cast<double>(after - before) / units;
  }

 private:
  static int open_counter(std::uint32_t type, std::uint64_t config) {
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = type;
    attr.config = config;
    attr.inherit = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  static std::int64_t value(int fd) {
    if (fd < 0) return -1;
    std::uint64_t v = 0;
    if (::read(fd, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) return -1;
    return static_cast<std::int64_t>(v);
  }
  int switches_ = -1;
  int futex_ = -1;
};

// The one-minute load average now.
inline double load_average() {
  double one = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

}  // namespace bench_support
