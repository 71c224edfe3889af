// Dispatcher round trip (decode, run, encode) for a synchronous and an asynchronous
// command, in microseconds.

#include <benchmark/benchmark.h>

#include "lib/dispatcher.hpp"
#include "platform/headless_shell.hpp"
#include "platform/keychain_memory.hpp"
#include "state/app_state.hpp"
#include "support/test_app.hpp"

namespace {

namespace net = boost::asio;
using util::Json;

// Members are built in declaration order, so `dispatcher` gets its references to `state`, `shell`
// and `runtime` only after those exist; moving its field above them would hand it unbuilt objects.
struct Fixture {
  Fixture()
      : dir(std::filesystem::temp_directory_path()),
        state(state::AppState::new_in(":memory:", dir, {.keychain = std::make_shared<platform::MemoryKeychain>()})),
        runtime(2),
        dispatcher(*state, shell, runtime) {
    // Answers the engine and the SQL length; the sync benchmark's text gives
    // {"engine":"postgres","length":28}.
    dispatcher.sync("database_classify_sql", {"engine", "sql"},
                    [](lib::Context&, std::string engine, std::string sql) -> lib::Reply {
                      return Json{{"engine", engine}, {"length", sql.size()}};
                    });
    dispatcher.async(
        "ssh_resize", {"sessionId", "cols", "rows"},
        [](lib::Context, std::string id, std::uint32_t cols, std::uint32_t rows) -> net::awaitable<lib::Reply> {
          co_return Json{{"id", id}, {"cols", cols}, {"rows", rows}};
        });
  }
  std::filesystem::path dir;
  platform::HeadlessShell shell;
  std::unique_ptr<state::AppState> state;
  platform::Runtime runtime;
  lib::Dispatcher dispatcher;
};

Fixture& fixture() {
  // Built once, on the first call, and shared by both benchmarks.
  static Fixture f;
  return f;
}

void BM_SyncRoundTrip(benchmark::State& st) {
  auto& f = fixture();
  const std::string args = R"({"engine":"postgres","sql":"select * from t where id = 1"})";
  for (auto _ : st) {
    std::string reply;
    // The reply is dumped inside the callback, so encoding counts in the timed loop.
    f.dispatcher.dispatch({"database_classify_sql", Json::parse(args), "main",
                           [&](lib::Outcome, Json v) { reply = util::dump_compact(v); }});
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SyncRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_AsyncRoundTrip(benchmark::State& st) {
  auto& f = fixture();
  const std::string args = R"({"sessionId":"7a0c6c39-3f0f-4c77-9d1c-2b0b3f1e9a11","cols":120,"rows":40})";
  for (auto _ : st) {
    // `wait()` blocks until the coroutine answers, so each iteration times a full async round
    // trip.
    auto answer = test_support::start_call(f.dispatcher, f.shell, "tool-ssh", "ssh_resize", Json::parse(args)).wait();
    if (!answer.ok()) {
      st.SkipWithError(util::dump_compact(answer.value).c_str());
      // Stops at the first failure so the error reaches the report.
      break;
    }
    benchmark::DoNotOptimize(util::dump_compact(answer.value));
  }
}
BENCHMARK(BM_AsyncRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
