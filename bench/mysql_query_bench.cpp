// Streams 1e6 two-column rows on MariaDB through the window's query command
// (database_mysql_query through the dispatcher: gate, stream, 500 kept, all read, the
// answer as JSON) and compares it with a raw libmariadb mysql_use_result loop and with
// `mariadb --quick` on the same table. Needs the MariaDB test peer (KAVO_TEST_MYSQL_*):
// run it through scripts/bench.sh. CommandOverRawPairs gives the ratio to the raw loop
// on a busy machine; peak_rss_mib is this process's peak (the whole application
// included) or the client's; cpu_s is CPU per iteration, of every thread.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_usage.hpp"
#include "pair_stats.hpp"
#include "sched_counters.hpp"
#include "support/test_app.hpp"

namespace {

constexpr const char* kSelect = "select id, label from kavo_bench_rows";
constexpr int kRows = 1000000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Peer {
  std::string host = env("KAVO_TEST_MYSQL_HOST");
  std::string port = env("KAVO_TEST_MYSQL_PORT");
  std::string user = env("KAVO_TEST_MYSQL_USER");
  std::string password = env("KAVO_TEST_MYSQL_PASSWORD");
  std::string database = env("KAVO_TEST_MYSQL_DB");
};

// A plain TCP session without TLS, as the command opens one for a server without
// TLS settings.
MYSQL* raw_connect(const Peer& p) {
  MYSQL* conn = mysql_init(nullptr);
  const unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(conn, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(),
                          static_cast<unsigned>(std::atoi(p.port.c_str())), nullptr, 0)) {
    mysql_close(conn);
    return nullptr;
  }
  return conn;
}

bool prepare_table(benchmark::State& state) {
  const Peer p;
  if (p.port.empty()) {
    state.SkipWithError("KAVO_TEST_MYSQL_* unset: start the MariaDB test peer (scripts/bench.sh)");
    return false;
  }
  static bool ready = false;
  if (ready) return true;
  MYSQL* conn = raw_connect(p);
  if (!conn) {
    state.SkipWithError("cannot connect to the MariaDB test peer");
    return false;
  }
  // Six cross-joined digit tables number the rows 1..1e6 on any server version.
  const std::string digits = "(SELECT 0 n UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL "
                             "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL "
                             "SELECT 8 UNION ALL SELECT 9)";
  const std::string fill = "INSERT INTO kavo_bench_rows SELECT 1 + a.n + 10 * b.n + 100 * c.n + 1000 * d.n + "
                           "10000 * e.n + 100000 * f.n AS id, CONCAT('row ', 1 + a.n + 10 * b.n + 100 * c.n + "
                           "1000 * d.n + 10000 * e.n + 100000 * f.n) FROM " +
                           digits + " a, " + digits + " b, " + digits + " c, " + digits + " d, " + digits + " e, " +
                           digits + " f";
  const std::string steps[] = {"DROP TABLE IF EXISTS kavo_bench_rows",
                               "CREATE TABLE kavo_bench_rows (id INT PRIMARY KEY, label VARCHAR(32) NOT NULL)", fill};
  for (const auto& sql : steps) {
    if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
      state.SkipWithError(mysql_error(conn));
      mysql_close(conn);
      return false;
    }
  }
  ready = mysql_affected_rows(conn) == kRows;
  if (!ready) state.SkipWithError("the bench table did not get 1e6 rows");
  mysql_close(conn);
  return ready;
}

util::Json command_args(const Peer& p) {
  return {{"config",
           {{"host", p.host}, {"port", std::atoi(p.port.c_str())}, {"user", p.user}, {"password", p.password},
            {"database", p.database}}},
          {"sql", kSelect},
          {"confirmed", false}};
}

// This process's CPU per iteration (every thread) and its peak memory.
void report_usage(benchmark::State& state, double cpu_before) {
  const auto now = bench_support::self_usage();
  state.counters["cpu_s"] = (now.cpu_s - cpu_before) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["peak_rss_mib"] = now.peak_rss_mib;
}

void BM_MysqlQueryCommand(benchmark::State& state) {
  if (!prepare_table(state)) return;
  const Peer p;
  test_support::TestApp app(test_support::memory_keychain(), {.workers = 0});
  const util::Json args = command_args(p);
  const double cpu_before = bench_support::self_usage().cpu_s;
  for (auto _ : state) {
    auto answer = app.call("tool-database", "database_mysql_query", args);
    if (!answer.ok() || answer.value["rows"].size() != 500) {
      state.SkipWithError(("the query failed: " + answer.value.dump()).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  report_usage(state, cpu_before);
}

// One raw read of the whole table; false when it failed.
bool raw_loop(const Peer& p) {
  MYSQL* conn = raw_connect(p);
  if (!conn || mysql_real_query(conn, kSelect, std::char_traits<char>::length(kSelect)) != 0) {
    if (conn) mysql_close(conn);
    return false;
  }
  MYSQL_RES* result = mysql_use_result(conn);
  std::size_t bytes = 0, rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    bytes += lengths[0] + lengths[1];
    ++rows;
    benchmark::DoNotOptimize(row);
  }
  mysql_free_result(result);
  mysql_close(conn);
  benchmark::DoNotOptimize(bytes);
  return rows == kRows;
}

void BM_RawLibmariadbLoop(benchmark::State& state) {
  if (!prepare_table(state)) return;
  const Peer p;
  const double cpu_before = bench_support::self_usage().cpu_s;
  for (auto _ : state) {
    if (!raw_loop(p)) {
      state.SkipWithError("the raw loop failed");
      break;
    }
  }
  report_usage(state, cpu_before);
}

// The command and the raw loop in turns (the order alternating), so that both see the
// same load of a shared machine; the min and median of the pairs' ratios.
void BM_CommandOverRawPairs(benchmark::State& state) {
  if (!prepare_table(state)) return;
  const double load_start = bench_support::load_average();
  const Peer p;
  test_support::TestApp app(test_support::memory_keychain(), {.workers = 0});
  const util::Json args = command_args(p);
  std::vector<double> ratios, command_times, raw_times;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    double command_s = 0, raw_s = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool command_turn = (turn == 0) == (ratios.size() % 2 == 0);
      const auto started = Clock::now();
      const bool ok = command_turn ? app.call("tool-database", "database_mysql_query", args).ok() : raw_loop(p);
      const double took = std::chrono::duration<double>(Clock::now() - started).count();
      if (!ok) state.SkipWithError("a query failed");
      (command_turn ? command_s : raw_s) = took;
    }
    ratios.push_back(command_s / raw_s);
    command_times.push_back(command_s * 1000);
    raw_times.push_back(raw_s * 1000);
  }
  if (ratios.empty()) return;
  using bench_support::median;
  state.counters["command_ms"] = median(command_times);
  state.counters["raw_ms"] = median(raw_times);
  bench_support::report_pairs(state, ratios, load_start);
}

// The client prints every row (to /dev/null); --quick streams them like the raw loop.
void BM_MariadbQuick(benchmark::State& state) {
  if (!prepare_table(state)) return;
  const Peer p;
  bench_support::ChildUsage last;
  for (auto _ : state) {
    last = bench_support::run_child({"mariadb", "--no-defaults", "--skip-ssl", "--protocol=TCP", "-h", p.host,
                                     "-P", p.port, "-u", p.user, "-p" + p.password, "-D", p.database, "--quick",
                                     "--batch", "--skip-column-names", "-e", kSelect});
    if (!last.ok) state.SkipWithError("mariadb failed");
  }
  state.counters["peak_rss_mib"] = last.peak_rss_mib;
  state.counters["cpu_s"] = last.cpu_s;
}

// The command first: peak RSS is per process, and the raw loop needs next to nothing.
BENCHMARK(BM_MysqlQueryCommand)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawLibmariadbLoop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MariadbQuick)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CommandOverRawPairs)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

}  // namespace
