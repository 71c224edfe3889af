#pragma once
// A fair mutex without data (a "gate") for tasks on the runtime. Thread-safe.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "platform/fair_semaphore.hpp"

namespace platform {

// Waiters are served in arrival order.
class AsyncMutex {
 public:
  using Guard = FairSemaphore::Permit;
  AsyncMutex() : sem_(1) {}
  net::awaitable<Guard> lock() { return sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }

 private:
  FairSemaphore sem_;
};

}  // namespace platform
