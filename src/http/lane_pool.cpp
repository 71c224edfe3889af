#include "http/lane_pool.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <vector>

namespace http {
namespace {

// The idle lanes of one event loop. The service is made on the loop after a lane has
// run there, so after the reactor its lanes are registered with: the loop shuts its
// services down newest first, and the lanes close while that reactor still works.
class IdleLanes : public net::execution_context::service {
 public:
  using key_type = IdleLanes;
  static inline net::execution_context::id id;
  explicit IdleLanes(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  std::unique_ptr<Lane> take() {
    std::lock_guard lock(mu_);
    if (lanes_.empty()) return nullptr;
    auto lane = std::move(lanes_.back());
    lanes_.pop_back();
    return lane;
  }

  void keep(std::unique_ptr<Lane> lane, std::size_t max) {
    std::lock_guard lock(mu_);
    if (stopped_ || lanes_.size() >= max) return;  // `lane` closes on the way out
    lanes_.push_back(std::move(lane));
  }

 private:
  void shutdown() override {
    std::vector<std::unique_ptr<Lane>> closing;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      closing.swap(lanes_);
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // Guarded by mu_.
  bool stopped_ = false;                      // Guarded by mu_.
};

IdleLanes& idle_lanes(const net::any_io_executor& ex) {
  return net::use_service<IdleLanes>(net::query(ex, net::execution::context));
}

}  // namespace

std::unique_ptr<Lane> take_idle_lane(const net::any_io_executor& ex) {
  auto& ctx = net::query(ex, net::execution::context);
  // No service yet: nothing kept, and none is made before a lane has run here.
  if (!net::has_service<IdleLanes>(ctx)) return nullptr;
  return idle_lanes(ex).take();
}

void keep_idle_lane(const net::any_io_executor& ex, std::unique_ptr<Lane> lane, std::size_t max) {
  idle_lanes(ex).keep(std::move(lane), max);
}

}  // namespace http
