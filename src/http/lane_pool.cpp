#include "http/lane_pool.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <vector>

namespace http {

struct LanePool::State {
  std::mutex mu;
  std::size_t max_idle = 0;
  std::vector<std::unique_ptr<Lane>> idle;  // Guarded by mu.

  void forget_loop(const net::execution_context* loop) {
    std::lock_guard lock(mu);
    for (auto& lane : idle) {
      if (lane->home() == loop) lane->leave_home();
    }
  }
};

namespace {

// The pools that keep lanes at home on one event loop. The service is made on the loop
// after a lane has run there, so after the reactor the lanes are registered with: the
// loop shuts its services down newest first, and the lanes let go of the loop while
// that reactor still works.
class LoopPools : public net::execution_context::service {
 public:
  using key_type = LoopPools;
  static inline net::execution_context::id id;
  explicit LoopPools(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  void add(const std::shared_ptr<LanePool::State>& pool) {
    std::lock_guard lock(mu_);
    for (const auto& known : pools_) {
      if (known.lock() == pool) return;
    }
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<LanePool::State>> pools;
    {
      std::lock_guard lock(mu_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->forget_loop(&context());
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<LanePool::State>> pools_;  // Guarded by mu_.
};

}  // namespace

LanePool::LanePool(std::size_t max_idle) : state_(std::make_shared<State>()) { state_->max_idle = max_idle; }

LanePool::~LanePool() = default;

std::unique_ptr<Lane> LanePool::take(const net::any_io_executor& ex) {
  const net::execution_context* loop = &net::query(ex, net::execution::context);
  std::lock_guard lock(state_->mu);
  auto& idle = state_->idle;
  if (idle.empty()) return nullptr;
  auto at_home = std::find_if(idle.rbegin(), idle.rend(), [loop](const auto& lane) { return lane->home() == loop; });
  auto it = at_home != idle.rend() ? std::prev(at_home.base()) : std::prev(idle.end());
  auto lane = std::move(*it);
  idle.erase(it);
  // Let go of another loop here, under the lock: that loop cannot go before its
  // shutdown has had the lock too (`forget_loop`).
  if (lane->home() && lane->home() != loop) lane->leave_home();
  return lane;
}

void LanePool::keep(std::unique_ptr<Lane> lane) {
  if (net::execution_context* loop = lane->home()) net::use_service<LoopPools>(*loop).add(state_);
  std::unique_ptr<Lane> closing;
  std::lock_guard lock(state_->mu);
  if (state_->idle.size() >= state_->max_idle) {
    closing = std::move(lane);  // closed once the lock is let go
    return;
  }
  state_->idle.push_back(std::move(lane));
}

}  // namespace http
