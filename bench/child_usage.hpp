#pragma once
// Runs another program as a child and reports what it cost: wall time, CPU (user +
// system, of the child and of anything it waited for) and peak resident memory, all
// from wait4. The benchmarks compare our paths with the command-line clients this way.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench_support {

struct ChildUsage {
  bool ok = false;  // started and exited with status 0
  double wall_s = 0;
  double cpu_s = 0;  // user + system
  double peak_rss_mib = 0;
};

inline double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

inline ChildUsage cpu_and_peak(const rusage& usage) {
  ChildUsage u;
  u.cpu_s = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  u.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return u;
}

// Runs `argv` with standard output on /dev/null (standard error stays) and waits for it.
inline ChildUsage run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ChildUsage u;
  if (pid < 0) return u;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return u;
  u = cpu_and_peak(usage);
  u.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return u;
}

// This process's CPU (user + system) so far and its peak resident memory.
inline ChildUsage self_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto u = cpu_and_peak(usage);
  u.ok = true;
  return u;
}

}  // namespace bench_support
