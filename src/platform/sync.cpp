#include "platform/sync.hpp"

namespace platform {

void FairSemaphore::Permit::release() {
  if (!state_) return;
  auto state = std::exchange(state_, nullptr);
  std::lock_guard lock(state->mu);
  // Hand the permit straight to the oldest waiter, so nobody can barge in between.
  if (!state->waiters.wake_one()) ++state->permits;
}

net::awaitable<FairSemaphore::Permit> FairSemaphore::acquire() {
  auto state = state_;
  // The initiation is named, not a temporary of the await expression: g++ 12 destroys
  // such temporaries twice, and this one holds a reference to the state.
  auto initiate = [state](auto handler) {
        std::unique_lock lock(state->mu);
        if (state->permits > 0 && state->waiters.empty()) {
          --state->permits;
          lock.unlock();
          detail::complete(detail::WakeHandler(std::move(handler)), {});
          return;
        }
        state->waiters.park(detail::WakeHandler(std::move(handler)), state->mu, state);
      };
  co_await net::async_initiate<decltype(net::use_awaitable), void(error_code)>(std::move(initiate), net::use_awaitable);
  // Named first: g++ 12 destroys the temporaries of a co_return expression twice, and the
  // shared_ptr copy that Permit(state) makes would lose the state a reference.
  Permit permit(state);
  co_return permit;
}

std::optional<FairSemaphore::Permit> FairSemaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->permits == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

}  // namespace platform
