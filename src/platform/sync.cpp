/*
 * FairSemaphore's out-of-line members. The semaphore and each Permit share one State. acquire and
 * try_acquire take from the count only when nobody waits; a released permit goes to the oldest
 * waiter, or back to the count.
 */
#include "platform/sync.hpp"

namespace platform {

void FairSemaphore::Permit::release() {
  if (!state_) return;
  // Clearing state_ first makes release run once; later calls and moved-from permits return above.
  auto state = std::exchange(state_, nullptr);
  std::lock_guard lock(state->mu);
  // Hand the permit straight to the oldest waiter, so nobody can barge in between.
  if (!state->waiters.wake_one()) ++state->permits;
}

net::awaitable<FairSemaphore::Permit> FairSemaphore::acquire() {
  auto state = state_;
  // Named for GCC 12: see detail::wait_until.
  auto initiation = [state](auto handler) {
    std::unique_lock lock(state->mu);
    if (state->permits > 0 && state->waiters.empty()) {
      --state->permits;
      lock.unlock();
      detail::complete(detail::WakeHandler(std::move(handler)), {});
      return;
    }
    // wake_one in release completes this handler with the permit already handed over, which
    // Permit(state) below then owns.
    state->waiters.park(detail::WakeHandler(std::move(handler)), state->mu, state);
  };
  co_await net::async_initiate<decltype(net::use_awaitable), void(error_code)>(std::move(initiation),
                                                                                 net::use_awaitable);
  co_return Permit(state);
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
