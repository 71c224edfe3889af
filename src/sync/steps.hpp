#pragma once
// Runs one engine step under the store lock on the runtime's blocking pool (the step
// seals or opens every record and writes SQLite), so sync_now and unlock share it.

#include <utility>

#include "crypto/scrub.hpp"
#include "platform/runtime.hpp"
#include "state/app_state.hpp"
#include "sync/engine.hpp"

namespace record_sync {

// `step` is called as step(Engine&) while the store lock is held; answers its result,
// or the runtime's text when the pool is shutting down. `key` must outlive the wait.
template <class Step>
auto with_engine(platform::Runtime& runtime, state::AppState& state, const crypto::RecordKey& key, Step step) {
  auto job = [&state, &key, step = std::move(step)]() mutable {
    // Runs last, once the step's frames are gone: a pool thread keeps its stack.
    struct Scrub {
      ~Scrub() { crypto::scrub_stack(); }
    } scrub;
    auto store = state.store.lock_or_panic("store lock poisoned");
    Engine engine(*store, key);
    return step(engine);
  };
  return runtime.run_blocking(std::move(job));
}

}  // namespace record_sync
