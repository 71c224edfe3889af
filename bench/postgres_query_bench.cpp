// Streams 1e6 two-column rows through the PostgreSQL query path (500 kept, all read)
// and compares it with a raw libpq single-row loop and with psql on the same table.
// Needs the test peer: run under scripts/test.sh's environment (KAVO_TEST_PG_*), or
// through scripts/bench.sh.
//
// BM_DispatcherOverRawLoop is the comparison: each iteration is a pair, the query sent
// as the window sends it (database_postgres_query through the dispatcher, a task on the
// runtime, the work on its blocking pool, the reply as JSON) and the raw loop, in
// alternating order so that a machine busy with something else weighs on both alike.
// Both sides connect, run the statement in a read-only transaction and disconnect. A
// run is eight pairs, and the benchmark makes three runs. The counters give min and
// median milliseconds of each, min and median of the pair ratios ours/raw, and the
// one-minute load average at the start and the end of the run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/database/postgres.hpp"
#include "pair_stats.hpp"
#include "sched_counters.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

namespace {

constexpr const char* kSelect = "select id, label from kavo_bench_rows";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

commands::PostgresConfig config() {
  commands::PostgresConfig c;
  c.host = env("KAVO_TEST_PG_HOST");
  c.port = static_cast<std::uint16_t>(std::atoi(env("KAVO_TEST_PG_PORT").c_str()));
  c.user = env("KAVO_TEST_PG_USER");
  c.password = env("KAVO_TEST_PG_PASSWORD");
  c.database = env("KAVO_TEST_PG_DB");
  return c;
}

PGconn* raw_connect() {
  const auto c = config();
  const std::string port = std::to_string(c.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {c.host.c_str(),     port.c_str(), c.user.c_str(), c.password.c_str(),
                          c.database.c_str(), "disable",    nullptr};
  return PQconnectdbParams(keys, values, 0);
}

bool prepare_table(benchmark::State& state) {
  if (env("KAVO_TEST_PG_PORT").empty()) {
    state.SkipWithError("KAVO_TEST_PG_* unset: start the PostgreSQL test peer");
    return false;
  }
  static bool ready = false;
  if (ready) return true;
  PGconn* conn = raw_connect();
  PQclear(PQexec(conn, "DROP TABLE IF EXISTS kavo_bench_rows"));
  PGresult* r = PQexec(conn,
                       "CREATE TABLE kavo_bench_rows AS SELECT g AS id, 'row ' || g AS label "
                       "FROM generate_series(1, 1000000) g");
  ready = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ready) state.SkipWithError(PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(conn);
  return ready;
}

void report_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The raw loop: what the command does at the least, with libpq alone.
bool raw_loop() {
  PGconn* conn = raw_connect();
  if (PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return false;
  }
  PQclear(PQexec(conn, "BEGIN READ ONLY"));
  PQsendQueryParams(conn, kSelect, 0, nullptr, nullptr, nullptr, nullptr, 1);
  PQsetSingleRowMode(conn);
  std::size_t bytes = 0;
  std::size_t rows = 0;
  while (PGresult* r = PQgetResult(conn)) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      bytes += static_cast<std::size_t>(PQgetlength(r, 0, 1));
      ++rows;
    }
    PQclear(r);
  }
  PQclear(PQexec(conn, "ROLLBACK"));
  PQfinish(conn);
  benchmark::DoNotOptimize(bytes);
  return rows == 1000000;
}

using Clock = std::chrono::steady_clock;

using bench_support::median;

template <class F>
double timed_ms(F&& f, bool& ok) {
  const auto start = Clock::now();
  ok = f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_DispatcherOverRawLoop(benchmark::State& state) {
  if (!prepare_table(state)) return;
  const double load_start = bench_support::load_average();
  std::unique_ptr<test_support::TestApp> app;
  try {
    app = std::make_unique<test_support::TestApp>(test_support::memory_keychain(),
                                                  test_support::TestAppOptions{.workers = 0});
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto c = config();
  const util::Json args{
      {"config", {{"host", c.host}, {"port", c.port}, {"user", c.user}, {"password", c.password}, {"database", c.database}}},
      {"sql", kSelect},
      {"confirmed", false}};
  std::string failure;
  auto ours = [&] {
    auto answer = app->call("tool-database", "database_postgres_query", args, std::chrono::seconds(120));
    if (!answer.ok()) {
      failure = util::dump_compact(answer.value);
      return false;
    }
    return answer.value.is_object() && answer.value.contains("rows");
  };
  // Warm both: the server's cache of the table, the first connection of each.
  bool ok = ours() && raw_loop();
  if (!ok) {
    state.SkipWithError(("the warm-up failed: " + failure).c_str());
    return;
  }
  std::vector<double> our_ms, raw_ms, ratios;
  int round = 0;
  for (auto _ : state) {
    ++round;
    bool ours_ok = false, raw_ok = false;
    double mine = 0, theirs = 0;
    if (round % 2 == 1) {
      mine = timed_ms(ours, ours_ok);
      theirs = timed_ms(raw_loop, raw_ok);
    } else {
      theirs = timed_ms(raw_loop, raw_ok);
      mine = timed_ms(ours, ours_ok);
    }
    if (!ours_ok || !raw_ok) {
      state.SkipWithError((!ours_ok ? "the command failed: " + failure : std::string("the raw loop failed")).c_str());
      return;
    }
    state.SetIterationTime(mine / 1000);
    our_ms.push_back(mine);
    raw_ms.push_back(theirs);
    ratios.push_back(mine / theirs);
  }
  bench_support::report_side(state, "ours_ms", our_ms);
  bench_support::report_side(state, "raw_ms", raw_ms);
  bench_support::report_pairs(state, ratios, load_start);
}

void BM_Psql(benchmark::State& state) {
  if (!prepare_table(state)) return;
  const auto c = config();
  const std::string cmd = "PGPASSWORD='" + c.password + "' psql -X -q -A -t -h " + c.host + " -p " +
                          std::to_string(c.port) + " -U " + c.user + " -d " + c.database + " -c '" + kSelect +
                          "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("psql failed");
  }
}

// One 100 MB text value: the cell keeps 256 KiB and copies only that much, so the peak
// is libpq's own (its input buffer and the row's result), about twice the value. Run it
// alone (--benchmark_filter=LargeValue): peak RSS is per process.
void BM_LargeValuePeak(benchmark::State& state) {
  if (env("KAVO_TEST_PG_PORT").empty()) {
    state.SkipWithError("KAVO_TEST_PG_* unset: start the PostgreSQL test peer");
    return;
  }
  const auto c = config();
  for (auto _ : state) {
    auto out = commands::postgres_query_registered(c, "select repeat('x', 100000000)", false, nullptr);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  report_rss(state);
}

BENCHMARK(BM_DispatcherOverRawLoop)->Iterations(8)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeValuePeak)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Psql)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
