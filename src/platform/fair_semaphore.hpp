#pragma once
// A fair counting semaphore for tasks on the runtime. Thread-safe.
//
// `acquire` honours cancellation: under `a || b` or a deadline the losing wait leaves
// the queue; a permit that was already handed over returns with the discarded guard.
// Unlike the channel waits, a cancelled `acquire` throws `operation_aborted`: it has no
// permit to answer with, and going on without one would be a fault. No frequent path
// races a lock wait, so the throw stays off the hot paths.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/wait_set.hpp"

namespace platform {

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

}  // namespace platform
