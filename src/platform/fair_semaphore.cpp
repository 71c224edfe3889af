#include "platform/fair_semaphore.hpp"

namespace platform {

void FairSemaphore::Permit::release() {
  if (!state_) return;
  auto state = std::exchange(state_, nullptr);
  std::lock_guard lock(state->mu);
  // Hand the permit straight to the oldest waiter, so nobody can barge in between.
  if (!state->waiters.wake_one()) ++state->permits;
}

net::awaitable<FairSemaphore::Permit> FairSemaphore::acquire() {
  // A free permit is taken without suspending: no handler goes through the event
  // loop.
  if (auto permit = try_acquire()) co_return std::move(*permit);
  auto state = state_;
  // See wait_until: no temporaries with destructors in the co_await, no throw from it.
  auto initiate = [&state](auto handler) {
    std::unique_lock lock(state->mu);
    if (state->permits > 0 && state->waiters.empty()) {
      --state->permits;
      lock.unlock();
      detail::complete(std::move(handler), {});
      return;
    }
    state->waiters.park(std::move(handler), state->mu, state);
  };
  auto token = net::as_tuple(net::use_awaitable);
  auto [ec] = co_await net::async_initiate<decltype(token), void(error_code)>(initiate, token);
  if (ec) throw boost::system::system_error(ec);  // no permit to answer with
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
