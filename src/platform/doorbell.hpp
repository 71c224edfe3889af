#pragma once
// One task's single wake-up: anything that has news for the task rings, from any
// thread, and the task waits for the bell in one place instead of racing a wait for
// each source (every such race parks and cancels a handler per source per round).
// Rings that come while nobody waits are kept as one; the task looks at every source
// when it wakes. Thread-safe.
//
// `wait` honours cancellation without throwing (the cancelled wait answers false and
// leaves the bell as it was). The waiter resumes on its own executor, deferred: rung
// from its own worker thread, the task runs there once the ringing handler returns.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "platform/wait_set.hpp"

namespace platform {

class Doorbell {
  struct State {
    std::mutex mu;
    bool rung = false;  // Guarded by mu.
    WaitSet waiters;    // Guarded by mu.
  };

 public:
  Doorbell() : state_(std::make_shared<State>()) {}

  void ring() {
    std::lock_guard lock(state_->mu);
    state_->rung = true;
    state_->waiters.wake_all();
  }

  // The same, but when the caller runs on the waiting task's own worker thread the
  // task runs at once, inside this call, instead of after the caller's handler
  // returns. For a ringer that has nothing else to do meanwhile. REQUIRES: the caller holds no lock that the
  // task may take (its own included).
  void ring_here() {
    WaitSet::Taken woken;
    {
      std::lock_guard lock(state_->mu);
      state_->rung = true;
      woken = state_->waiters.take_all();
    }
    WaitSet::wake_here(woken);
  }

  // Takes a ring that came since the last wait completed, without waiting: for a task
  // that looks at every source right after (any ring after this is kept for its next
  // wait). A ring the task set off itself would otherwise cost it a pass through the
  // event loop when it next waits.
  bool take() {
    std::lock_guard lock(state_->mu);
    const bool rung = state_->rung;
    state_->rung = false;
    return rung;
  }

  // Completes once the bell has rung since the last wait completed, and takes the ring.
  net::awaitable<bool> wait() {
    auto state = state_;
    std::shared_ptr<void> owner = state;
    auto ready = [s = state.get()] { return s->rung; };
    auto ec = co_await detail::wait_until(state->mu, state->waiters, owner, ready);
    if (ec) co_return false;
    std::lock_guard lock(state->mu);
    state->rung = false;
    co_return true;
  }

 private:
  std::shared_ptr<State> state_;
};

using DoorbellPtr = std::shared_ptr<Doorbell>;

}  // namespace platform
