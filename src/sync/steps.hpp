#pragma once
// Runs one engine step under the store lock on the runtime's blocking pool (the step
// seals or opens every record and writes SQLite), so sync_now and unlock share it.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "crypto/scrub.hpp"
#include "platform/runtime.hpp"
#include "state/app_state.hpp"
#include "sync/engine.hpp"

namespace record_sync {

// What a step answers when the store no longer holds the records of the account it runs
// for: another account unlocked while the sync was under way.
inline constexpr std::string_view kAccountChanged = "sync account changed";

// `step` is called as step(Engine&) while the store lock is held, when the store's
// current records are `account`'s (store::Store::records_account); answers its result,
// kAccountChanged when they are another account's (nothing is touched then), or the
// runtime's text when the pool is shutting down. `account` and `key` must outlive the
// wait.
template <class Step, class R = std::invoke_result_t<Step&, Engine&>>
boost::asio::awaitable<util::Result<std::conditional_t<std::is_void_v<R>, std::monostate, R>>> with_engine(
    platform::Runtime& runtime, state::AppState& state, const std::string& account, const crypto::RecordKey& key,
    Step step) {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto job = [&state, &account, &key, step = std::move(step)]() mutable -> util::Result<Value> {
    // Runs last, once the step's frames are gone: a pool thread keeps its stack.
    struct Scrub {
      ~Scrub() { crypto::scrub_stack(); }
    } scrub;
    auto store = state.store.lock_or_panic("store lock poisoned");
    if (store->records_account() != account) return util::err(std::string(kAccountChanged));
    Engine engine(*store, key);
    if constexpr (std::is_void_v<R>) {
      step(engine);
      return std::monostate{};
    } else {
      return step(engine);
    }
  };
  auto ran = co_await runtime.run_blocking(std::move(job));
  if (!ran) co_return util::err(std::move(ran).error());
  co_return std::move(*ran);
}

}  // namespace record_sync
