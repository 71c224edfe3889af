#pragma once
// One value, sent at most once, from one task to another. Thread-safe.
//
// `receive` honours cancellation (under `a || b` or a deadline) without throwing: the
// cancelled wait answers nullopt and a value sent meanwhile stays for `try_receive`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/wait_set.hpp"

namespace platform {

// The receiver learns when the sender went away unsent.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;      // Guarded by mu.
    bool sender_gone = false;    // Guarded by mu.
    bool receiver_gone = false;  // Guarded by mu.
    WaitSet waiters;             // Guarded by mu.
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    // False when the receiver is gone (the value is dropped) or a value was sent before.
    bool send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone || state_->value || state_->sender_gone) return false;
      state_->value = std::move(value);
      state_->sender_gone = true;
      state_->waiters.wake_all();
      return true;
    }
    bool receiver_closed() const {
      std::lock_guard lock(state_->mu);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void drop() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      state_->waiters.wake_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
    }
    // The value, or nullopt when the sender went away without sending or the wait was
    // cancelled (the loser of a race, whose answer is dropped). Never throws.
    net::awaitable<std::optional<T>> receive() {
      auto state = state_;
      std::shared_ptr<void> owner = state;
      auto ready = [s = state.get()] { return s->sender_gone; };
      auto ec = co_await detail::wait_until(state->mu, state->waiters, owner, ready);
      if (ec) co_return std::nullopt;
      std::lock_guard lock(state->mu);
      co_return std::exchange(state->value, std::nullopt);
    }
    // Waits until a value was sent or the sender went away, taking nothing: true then,
    // false when the wait was cancelled. For a wait that may lose a race and be
    // repeated: a `receive` that completes just as it loses drops the value.
    net::awaitable<bool> wait_ready() {
      auto state = state_;
      std::shared_ptr<void> owner = state;
      auto ready = [s = state.get()] { return s->sender_gone; };
      auto ec = co_await detail::wait_until(state->mu, state->waiters, owner, ready);
      co_return !ec;
    }
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mu);
      return std::exchange(state_->value, std::nullopt);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace platform
