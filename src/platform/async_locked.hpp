/*
 * Pairs a value with an AsyncMutex and reaches it only through a Guard, which holds the mutex's
 * permit and a pointer to the value, so access ends when the Guard is destroyed.
 */
#pragma once
// A fair asynchronous mutex over a value, for tasks on the runtime. Thread-safe.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "platform/async_mutex.hpp"

namespace platform {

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
  // Fails at once when the permit is held or anyone is queued, because the semaphore never lets a
  // caller overtake a waiter.
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace platform
