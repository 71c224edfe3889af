// Dispatcher round trip (decode, run, encode) for a synchronous and an asynchronous
// command, in microseconds.

#include <benchmark/benchmark.h>

#include <future>

#include "lib/dispatcher.hpp"
#include "platform/headless_shell.hpp"
#include "state/app_state.hpp"

namespace {

namespace net = boost::asio;
using util::Json;

struct Fixture {
  Fixture()
      : dir(std::filesystem::temp_directory_path()),
        state(state::AppState::new_in(":memory:", dir)),
        runtime(2),
        dispatcher(*state, shell, runtime) {
    dispatcher.sync("database_classify_sql", {"engine", "sql"},
                    [](lib::Context&, std::string engine, std::string sql) -> lib::Reply {
                      return Json{{"engine", engine}, {"length", sql.size()}};
                    });
    dispatcher.async("ssh_resize", {"sessionId", "cols", "rows"},
                     [](lib::Context, std::string id, std::uint32_t cols, std::uint32_t rows)
                         -> net::awaitable<lib::Reply> { co_return Json{{"id", id}, {"cols", cols}, {"rows", rows}}; });
  }
  std::filesystem::path dir;
  platform::HeadlessShell shell;
  std::unique_ptr<state::AppState> state;
  platform::Runtime runtime;
  lib::Dispatcher dispatcher;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SyncRoundTrip(benchmark::State& st) {
  auto& f = fixture();
  const std::string args = R"({"engine":"postgres","sql":"select * from t where id = 1"})";
  for (auto _ : st) {
    std::string reply;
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
    std::promise<std::string> done;
    f.dispatcher.dispatch({"ssh_resize", Json::parse(args), "tool-ssh",
                           [&](lib::Outcome, Json v) { done.set_value(util::dump_compact(v)); }});
    benchmark::DoNotOptimize(done.get_future().get());
  }
}
BENCHMARK(BM_AsyncRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
