#pragma once
// A value that tasks watch for changes (the cancel signals of long-running work).
// Thread-safe. The waits honour cancellation (under `a || b` or a deadline) without
// throwing: a cancelled wait answers false.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/wait_set.hpp"

namespace platform {

template <class T>
class Watch {
  struct State {
    std::mutex mu;
    T value{};                  // Guarded by mu.
    std::uint64_t version = 0;  // Guarded by mu.
    bool sender_gone = false;   // Guarded by mu.
    WaitSet waiters;            // Guarded by mu.
  };

 public:
  class Receiver {
   public:
    T get() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }
    // Waits until the value changes after what this receiver last saw. False when the
    // sender went away instead, or the wait was cancelled (the loser of a race; the
    // change stays unseen). Never throws.
    net::awaitable<bool> changed() {
      auto state = state_;
      auto seen = seen_;
      std::shared_ptr<void> owner = state;
      auto ready = [s = state.get(), seen] { return s->version != seen || s->sender_gone; };
      auto ec = co_await detail::wait_until(state->mu, state->waiters, owner, ready);
      if (ec) co_return false;
      std::lock_guard lock(state->mu);
      if (state->version == seen) co_return false;
      seen_ = state->version;
      co_return true;
    }
    // Waits until `pred(value)` holds; false when the sender went away first or the wait
    // was cancelled.
    template <class Pred>
    net::awaitable<bool> wait_for(Pred pred) {
      for (;;) {
        {
          std::lock_guard lock(state_->mu);
          seen_ = state_->version;
          if (pred(state_->value)) co_return true;
        }
        const bool moved = co_await changed();
        if (!moved) co_return false;
      }
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      state_->waiters.wake_all();
    }
    void send(T value) {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
      state_->waiters.wake_all();
    }
    T get() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }
    Receiver subscribe() const {
      std::lock_guard lock(state_->mu);
      return Receiver(state_, state_->version);
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(T initial) {
    auto state = std::make_shared<State>();
    state->value = std::move(initial);
    return {Sender(state), Receiver(state, 0)};
  }
};

}  // namespace platform
