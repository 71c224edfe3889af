// The SQLite query path against the sqlite3 shell on the same 1e6-row file: a full-scan
// aggregate (one row back) and a plain read of every row (the path keeps 500 and stops;
// the shell prints all to /dev/null). Reports peak RSS as a counter: this process's for
// the path, the shell's own (from wait4) for the shell.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_usage.hpp"
#include "commands/database/sqlite_files.hpp"

namespace {

constexpr const char* kAggregate = "select count(*), sum(length(label)) from rows where label like '%9%'";
constexpr const char* kAllRows = "select id, label from rows";

const std::string& bench_file(benchmark::State& state) {
  static const std::string path = (std::filesystem::temp_directory_path() / "kavo-sqlite-bench.db").string();
  static bool ready = false;
  if (!ready) {
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const int rc = sqlite3_exec(db,
                                "CREATE TABLE rows(id INTEGER PRIMARY KEY, label TEXT);"
                                "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 1000000) "
                                "INSERT INTO rows SELECT x, 'row ' || x FROM g;",
                                nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ready = rc == SQLITE_OK;
    if (!ready) state.SkipWithError("could not build the bench file");
  }
  return path;
}

void report_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_SqliteQueryPath(benchmark::State& state, const char* sql) {
  const std::string& path = bench_file(state);
  for (auto _ : state) {
    auto out = commands::sqlite_query_registered(path, sql, false, nullptr);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  report_rss(state);
}

void BM_SqliteShell(benchmark::State& state, const char* sql) {
  const std::string& path = bench_file(state);
  bench_support::ChildUsage last;
  for (auto _ : state) {
    last = bench_support::run_child({"sqlite3", "-readonly", path, sql});
    if (!last.ok) state.SkipWithError("sqlite3 failed");
  }
  state.counters["peak_rss_mib"] = last.peak_rss_mib;
}

BENCHMARK_CAPTURE(BM_SqliteQueryPath, aggregate, kAggregate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_SqliteShell, aggregate, kAggregate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_SqliteQueryPath, all_rows, kAllRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_SqliteShell, all_rows, kAllRows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
