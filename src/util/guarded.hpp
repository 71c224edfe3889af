#pragma once
// A value behind a plain mutex that remembers a holder that failed: when an exception
// leaves a scope that held the lock, the value may be half-changed, so the mutex is
// marked broken and later callers are refused instead of deciding on it.
// Never hold a Guarded lock across an asynchronous wait.

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "crash/panic.hpp"

namespace util {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    Lock(Lock&& o) noexcept : lock_(std::move(o.lock_)), owner_(o.owner_), exceptions_(o.exceptions_) {}
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }

   private:
    friend class Guarded;
    Lock(std::unique_lock<std::mutex> l, Guarded* g)
        : lock_(std::move(l)), owner_(g), exceptions_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    Guarded* owner_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // nullopt when a former holder failed.
  std::optional<Lock> lock() {
    std::unique_lock l(mu_);
    if (broken_) return std::nullopt;
    return Lock(std::move(l), this);
  }

  // For locks whose breakage is a fatal invariant violation.
  Lock lock_or_panic(std::string_view what = "lock poisoned") {
    auto l = lock();
    if (!l) crash::panic(what);
    return std::move(*l);
  }

  bool broken() const {
    std::lock_guard l(mu_);
    return broken_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
  bool broken_ = false;  // Guarded by mu_.
};

}  // namespace util
