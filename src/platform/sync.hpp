#pragma once
// Asynchronous synchronisation for tasks on the runtime: a fair semaphore and mutex,
// a one-shot channel, a bounded single-consumer channel and a watched value.
//
// Every wait is an `awaitable` that honours cancellation: under `a || b` or a deadline
// the losing wait completes with `operation_aborted` and loses nothing (a permit that
// was already handed over returns with the discarded guard; channel values stay queued
// until the consumer really takes them). All types are thread-safe.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/wait_set.hpp"

namespace platform {

namespace detail {

// Waits until `ready()` holds (checked under `mu`), or fails with operation_aborted when
// the wait is cancelled.
//
// GCC 12 destroys the temporaries of a co_await expression twice when the awaited
// operation throws, so the wait answers an error code and the throw happens in the body,
// and callers pass only named values into it.
template <class Ready>
net::awaitable<void> wait_until(std::mutex& mu, WaitSet& waiters, std::shared_ptr<void> owner, Ready ready) {
  auto initiate = [&mu, &waiters, &owner, &ready](auto handler) {
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      complete(std::move(handler), {});
      return;
    }
    waiters.park(std::move(handler), mu, owner);
  };
  auto token = net::as_tuple(net::use_awaitable);
  auto [ec] = co_await net::async_initiate<decltype(token), void(error_code)>(initiate, token);
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

// Permits are granted strictly in request order: a later `acquire` never overtakes a
// waiting earlier one, even when it could be served at once.
class FairSemaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class FairSemaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit FairSemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

  net::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  struct State {
    explicit State(std::size_t n) : permits(n) {}
    std::mutex mu;
    std::size_t permits;  // Guarded by mu.
    WaitSet waiters;      // Guarded by mu.
  };
  std::shared_ptr<State> state_;
};

// A fair mutex without data (a "gate"): waiters are served in arrival order.
class AsyncMutex {
 public:
  using Guard = FairSemaphore::Permit;
  AsyncMutex() : sem_(1) {}
  net::awaitable<Guard> lock() { return sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }

 private:
  FairSemaphore sem_;
};

// A fair asynchronous mutex over a value.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  net::awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// One value, sent at most once. The receiver learns when the sender went away unsent.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;     // Guarded by mu.
    bool sender_gone = false;   // Guarded by mu.
    bool receiver_gone = false; // Guarded by mu.
    WaitSet waiters;            // Guarded by mu.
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
    // The value, or nullopt when the sender went away without sending.
    net::awaitable<std::optional<T>> receive() {
      auto state = state_;
      std::shared_ptr<void> owner = state;
      auto ready = [s = state.get()] { return s->sender_gone; };
      co_await detail::wait_until(state->mu, state->waiters, owner, ready);
      std::lock_guard lock(state->mu);
      co_return std::exchange(state->value, std::nullopt);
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

enum class SendResult { kSent, kFull, kClosed };

// A bounded queue with any number of senders and one consumer.
template <class T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t c) : capacity(c) {}
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> queue;        // Guarded by mu.
    std::size_t senders = 0;    // Guarded by mu.
    bool receiver_gone = false; // Guarded by mu.
    WaitSet waiters;            // Guarded by mu.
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
    // The next value, or nullopt once every sender is gone and the queue is empty.
    // Not for a race (`a || b`): a value taken just as the other side wins is lost
    // with the result; race `wait_ready` and take the value with `try_receive`.
    net::awaitable<std::optional<T>> receive() {
      co_await wait_ready();
      co_return try_receive();
    }
    // Waits until a value is queued or every sender is gone, taking nothing.
    net::awaitable<void> wait_ready() {
      auto state = state_;
      std::shared_ptr<void> owner = state;
      auto ready = [s = state.get()] { return !s->queue.empty() || s->senders == 0; };
      co_await detail::wait_until(state->mu, state->waiters, owner, ready);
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

// A value that tasks watch for changes (the cancel signals of long-running work).
template <class T>
class Watch {
  struct State {
    std::mutex mu;
    T value{};                   // Guarded by mu.
    std::uint64_t version = 0;   // Guarded by mu.
    bool sender_gone = false;    // Guarded by mu.
    WaitSet waiters;             // Guarded by mu.
  };

 public:
  class Receiver {
   public:
    T get() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }
    // Waits until the value changes after what this receiver last saw. False when the
    // sender went away instead.
    net::awaitable<bool> changed() {
      auto state = state_;
      auto seen = seen_;
      std::shared_ptr<void> owner = state;
      auto ready = [s = state.get(), seen] { return s->version != seen || s->sender_gone; };
      co_await detail::wait_until(state->mu, state->waiters, owner, ready);
      std::lock_guard lock(state->mu);
      if (state->version == seen) co_return false;
      seen_ = state->version;
      co_return true;
    }
    // Waits until `pred(value)` holds; false when the sender went away first.
    template <class Pred>
    net::awaitable<bool> wait_for(Pred pred) {
      for (;;) {
        {
          std::lock_guard lock(state_->mu);
          seen_ = state_->version;
          if (pred(state_->value)) co_return true;
        }
        if (!co_await changed()) co_return false;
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
