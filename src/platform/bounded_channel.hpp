#pragma once
// A bounded queue with any number of senders and one consuming task. Thread-safe.
//
// The waits honour cancellation (under `a || b` or a deadline) without throwing: a
// cancelled wait answers "nothing" and values stay queued until the consumer really
// takes them.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/wait_set.hpp"

namespace platform {

enum class SendResult { kSent, kFull, kClosed };

template <class T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t c) : capacity(c) {}
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> queue;         // Guarded by mu.
    std::size_t senders = 0;     // Guarded by mu.
    bool receiver_gone = false;  // Guarded by mu.
    WaitSet waiters;             // Guarded by mu.
  };

 public:
  class Sender {
   public:
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->waiters.wake_all();
    }
    SendResult try_send(T value) {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone) return SendResult::kClosed;
      if (state_->queue.size() >= state_->capacity) return SendResult::kFull;
      state_->queue.push_back(std::move(value));
      state_->waiters.wake_all();
      return SendResult::kSent;
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { close(); }
    // The next value, or nullopt once every sender is gone and the queue is empty, or
    // when the wait was cancelled. Not for a race (`a || b`): a value taken just as the
    // other side wins is lost with the result; race `wait_ready` and take the value
    // with `try_receive`.
    net::awaitable<std::optional<T>> receive() {
      const bool ready = co_await wait_ready();
      if (!ready) co_return std::nullopt;
      co_return try_receive();
    }
    // Waits until a value is queued or every sender is gone, taking nothing. False when
    // the wait was cancelled instead (the loser of a race); never throws.
    net::awaitable<bool> wait_ready() {
      auto state = state_;
      std::shared_ptr<void> owner = state;
      auto ready = [s = state.get()] { return !s->queue.empty() || s->senders == 0; };
      auto ec = co_await detail::wait_until(state->mu, state->waiters, owner, ready);
      co_return !ec;
    }
    // True once every sender is gone and the queue is empty: nothing more will come.
    bool drained() const {
      std::lock_guard lock(state_->mu);
      return state_->queue.empty() && state_->senders == 0;
    }
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mu);
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    // Refuses further sends; queued values can still be taken.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace platform
