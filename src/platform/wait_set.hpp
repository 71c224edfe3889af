#pragma once
// Parked asynchronous operations, woken in arrival order. The building block of the
// runtime's mutexes, semaphores, channels and watched values. Each parked operation
// honours per-operation cancellation (so `a || b` and deadlines work): a cancelled
// operation leaves the queue and completes with `operation_aborted`.
//
// Not thread-safe by itself: the owning primitive guards it with its own mutex, which
// it passes to `park` so that a cancellation can take it too.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <list>
#include <type_traits>
#include <memory>
#include <mutex>

namespace platform {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

// A parked operation's handler together with its own executor, taken before the
// handler is type-erased: the erased handler's executor (any_completion_executor)
// does not carry blocking.never through to the io_context, so a completion meant
// "never inline" ran in place.
//
// Never assign to a WakeHandler, only construct one: Boost 1.81's move assignment of
// any_completion_handler builds from the lvalue and recurses without end.
struct WakeHandler {
  WakeHandler() = default;
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, WakeHandler>)
  explicit WakeHandler(H&& h) : executor(net::get_associated_executor(h)), handler(std::forward<H>(h)) {}
  explicit operator bool() const { return static_cast<bool>(handler); }

  net::any_io_executor executor;
  net::any_completion_handler<void(error_code)> handler;
};

// Completes `h` with `ec` on the handler's own executor, never inline.
inline void complete(WakeHandler h, error_code ec) {
  auto ex = std::move(h.executor);
  net::post(ex, [handler = std::move(h.handler), ec]() mutable {
    net::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  });
}

}  // namespace detail

class WaitSet {
 public:
  // REQUIRES: `mu` is held by the caller and outlives the parked operation
  // (`owner` keeps whatever holds `mu` and this set alive).
  void park(detail::WakeHandler h, std::mutex& mu, std::shared_ptr<void> owner) {
    auto slot = net::get_associated_cancellation_slot(h.handler);
    auto node = std::make_shared<Node>(std::move(h));
    nodes_.push_back(node);
    if (slot.is_connected()) {
      std::weak_ptr<Node> weak = node;
      slot.assign([this, &mu, owner = std::move(owner), weak](net::cancellation_type type) {
        if (type == net::cancellation_type::none) return;
        std::unique_lock lock(mu);
        auto parked = weak.lock();
        if (!parked || !parked->handler) return;
        nodes_.remove(parked);
        auto handler = std::move(parked->handler);
        lock.unlock();
        detail::complete(std::move(handler), net::error::operation_aborted);
      });
    }
  }

  // Wakes the longest-waiting operation with success. REQUIRES: the owner's mutex is held.
  bool wake_one() {
    while (!nodes_.empty()) {
      auto node = std::move(nodes_.front());
      nodes_.pop_front();
      if (!node->handler) continue;
      detail::complete(std::move(node->handler), {});
      return true;
    }
    return false;
  }

  void wake_all(error_code ec = {}) {
    auto nodes = std::move(nodes_);
    nodes_.clear();
    for (auto& node : nodes) {
      if (node->handler) detail::complete(std::move(node->handler), ec);
    }
  }

  bool empty() const { return nodes_.empty(); }

 private:
  struct Node {
    detail::WakeHandler handler;
  };
  std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace platform
