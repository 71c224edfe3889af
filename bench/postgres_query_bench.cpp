// Streams 1e6 two-column rows through the PostgreSQL query path (500 kept, all read)
// and compares it with a raw libpq single-row loop and with psql on the same table.
// Needs the test peer: run under scripts/test.sh's environment (KAVO_TEST_PG_*).
// Reports peak RSS as a counter; compare the per-iteration times for the ratios.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/database/postgres.hpp"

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

void BM_QueryCommandPath(benchmark::State& state) {
  if (!prepare_table(state)) return;
  const auto c = config();
  for (auto _ : state) {
    auto out = commands::postgres_query_registered(c, kSelect, false, nullptr);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  report_rss(state);
}

void BM_RawLibpqLoop(benchmark::State& state) {
  if (!prepare_table(state)) return;
  for (auto _ : state) {
    PGconn* conn = raw_connect();
    PQexec(conn, "BEGIN READ ONLY");
    PQsendQueryParams(conn, kSelect, 0, nullptr, nullptr, nullptr, nullptr, 1);
    PQsetSingleRowMode(conn);
    std::size_t bytes = 0;
    while (PGresult* r = PQgetResult(conn)) {
      if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) bytes += static_cast<std::size_t>(PQgetlength(r, 0, 1));
      PQclear(r);
    }
    PQclear(PQexec(conn, "ROLLBACK"));
    PQfinish(conn);
    benchmark::DoNotOptimize(bytes);
  }
  report_rss(state);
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

BENCHMARK(BM_QueryCommandPath)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeValuePeak)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawLibpqLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Psql)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
