#pragma once
// Parked asynchronous operations, woken in arrival order. The building block of the
// runtime's mutexes, semaphores, channels and watched values. Each parked operation
// honours per-operation cancellation (so `a || b` and deadlines work): a cancelled
// operation leaves the queue and completes with the error code `operation_aborted`.
//
// Not thread-safe by itself: the owning primitive guards it with its own mutex, which
// it passes to `park` so that a cancellation can take it too. Completions are always
// queued on the waiter's own executor, never run inline, so waking under that mutex is
// safe.
//
// A parked operation belongs to the event loop its waiter runs on, as the loop's timers
// and sockets do: when the loop drops its pending work (its context shuts down, as the
// runtime's loops do when it stops), the operations still parked are destroyed unrun,
// and with them the tasks waiting in them. A task often waits in a primitive that its
// own frame keeps alive (a session task on its doorbell, which the session's table holds
// and the task holds the table); nothing else would ever free such a task.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

// The handler's completion with `ec`, as a function for its executor: the handler's
// cancellation slot is cleared first, so a late cancellation finds nothing to do.
template <class Handler>
auto completion(Handler handler, error_code ec) {
  return [h = std::move(handler), ec]() mutable {
    net::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  };
}

// Completes `handler` with `ec` on the handler's own executor. Deferred rather than
// posted: woken by a task of its own worker thread, the waiter runs once the waking
// handler returns, from the thread's private queue (no lock, no wake-up); a waiter
// that lives on another worker is queued there and that thread woken.
template <class Handler>
void complete(Handler handler, error_code ec) {
  auto ex = net::get_associated_executor(handler);
  net::defer(ex, completion(std::move(handler), ec));
}

// Completes `handler` with `ec` through its own executor's dispatch: on the worker
// thread the waiter lives on, the waiter runs at once, inside this call; from any
// other thread it is queued there. REQUIRES: the caller holds no lock that the waiter may take.
template <class Handler>
void complete_here(Handler handler, error_code ec) {
  auto ex = net::get_associated_executor(handler);
  net::dispatch(ex, completion(std::move(handler), ec));
}

class ParkedList;

// A parked operation, as its set and its event loop see it.
class ParkedNode : public std::enable_shared_from_this<ParkedNode> {
 public:
  ParkedNode() = default;
  ParkedNode(const ParkedNode&) = delete;
  ParkedNode& operator=(const ParkedNode&) = delete;
  virtual ~ParkedNode();  // leaves its loop's list
  virtual void finish(error_code ec) = 0;
  virtual void finish_here() = 0;
  // Takes the operation out of its set, if it still waits there, and destroys its
  // handler without running it. Takes the owner's mutex itself.
  virtual void abandon() = 0;

  bool done = false;  // Guarded by the owner's mutex.

 private:
  friend class ParkedList;
  std::shared_ptr<ParkedList> list_;  // its loop's, set once when parked
  ParkedNode* prev_ = nullptr;        // Guarded by list_'s mutex.
  ParkedNode* next_ = nullptr;        // Guarded by list_'s mutex.
  bool linked_ = false;               // Guarded by list_'s mutex.
};

// The operations parked by the waiters of one event loop. Thread-safe.
class ParkedList {
 public:
  // Adds `node`, unless the loop has already dropped its pending work. REQUIRES: `node`
  // is owned by a shared_ptr and was never added before.
  static void add(const std::shared_ptr<ParkedList>& list, ParkedNode& node);
  void remove(ParkedNode& node);
  // Abandons every operation in the list, and any added later is not kept.
  void abandon_all();

 private:
  std::mutex mu_;
  bool closed_ = false;          // Guarded by mu_.
  ParkedNode* first_ = nullptr;  // Guarded by mu_.
};

// Keeps a context's ParkedList and abandons it when the context shuts down. The service
// is made after the context's scheduler, so it shuts down first: the tasks its
// abandoned handlers hand back to the scheduler for destruction are destroyed there.
class ParkedOps final : public net::execution_context::service {
 public:
  using key_type = ParkedOps;
  static inline net::execution_context::id id;
  explicit ParkedOps(net::execution_context& ctx);
  // Adds `node` to the list of the context its `handler` runs on.
  template <class Handler>
  static void track(ParkedNode& node, const Handler& handler) {
    auto ex = net::get_associated_executor(handler);
    net::execution_context& ctx = net::query(ex, net::execution::context);
    ParkedList::add(net::use_service<ParkedOps>(ctx).list_, node);
  }

 private:
  void shutdown() override;
  std::shared_ptr<ParkedList> list_;
};

}  // namespace detail

class WaitSet {
 public:
  // REQUIRES: `mu` is held by the caller and outlives the parked operation
  // (`owner` keeps whatever holds `mu` and this set alive).
  template <class Handler>
  void park(Handler handler, std::mutex& mu, std::shared_ptr<void> owner) {
    auto slot = net::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Parked<Handler>>(std::move(handler), *this, mu, owner);
    nodes_.push_back(node);
    detail::ParkedOps::track(*node, node->handler);
    if (slot.is_connected()) {
      std::weak_ptr<Node> weak = node;
      slot.assign([this, &mu, owner = std::move(owner), weak](net::cancellation_type type) {
        if (type == net::cancellation_type::none) return;
        std::lock_guard lock(mu);
        auto parked = weak.lock();
        if (!parked || parked->done) return;
        nodes_.remove(parked);
        parked->finish(net::error::operation_aborted);
      });
    }
  }

  // Wakes the longest-waiting operation with success. REQUIRES: the owner's mutex is held.
  bool wake_one() {
    while (!nodes_.empty()) {
      auto node = std::move(nodes_.front());
      nodes_.pop_front();
      if (node->done) continue;
      node->finish({});
      return true;
    }
    return false;
  }

  // REQUIRES: the owner's mutex is held.
  void wake_all(error_code ec = {}) {
    auto nodes = std::move(nodes_);
    nodes_.clear();
    for (auto& node : nodes) {
      if (!node->done) node->finish(ec);
    }
  }

  bool empty() const { return nodes_.empty(); }

 private:
  using Node = detail::ParkedNode;
  template <class Handler>
  struct Parked final : Node {
    Parked(Handler h, WaitSet& set, std::mutex& mu, const std::shared_ptr<void>& owner)
        : handler(std::move(h)), set_(&set), mu_(&mu), owner_(owner) {}
    void finish(error_code ec) override {
      done = true;
      detail::complete(std::move(handler), ec);
    }
    void finish_here() override { detail::complete_here(std::move(handler), {}); }
    void abandon() override {
      auto owner = owner_.lock();  // keeps the mutex and the set while they are used
      if (!owner) return;
      std::optional<Handler> dropped;
      {
        std::lock_guard lock(*mu_);
        if (done) return;
        done = true;
        set_->nodes_.remove(shared_from_this());
        net::get_associated_cancellation_slot(handler).clear();
        dropped.emplace(std::move(handler));
      }
      // Destroyed without the owner's mutex: the task it ends may hold the owner.
    }
    Handler handler;

   private:
    WaitSet* set_;
    std::mutex* mu_;
    std::weak_ptr<void> owner_;
  };

 public:
  // Every waiting operation, taken out of the set and marked done (a cancellation
  // that comes later finds nothing to do): the caller wakes them with `wake_here`
  // after it has let go of the owner's mutex. REQUIRES: the owner's mutex is held.
  using Taken = std::list<std::shared_ptr<Node>>;
  Taken take_all() {
    Taken taken;
    for (auto& node : nodes_) {
      if (node->done) continue;
      node->done = true;
      taken.push_back(std::move(node));
    }
    nodes_.clear();
    return taken;
  }
  // Wakes operations taken with `take_all` with success, each running at once on this
  // thread when its executor is free. REQUIRES: no lock the waiters may take is held.
  static void wake_here(Taken& taken) {
    for (auto& node : taken) node->finish_here();
    taken.clear();
  }

 private:

  std::list<std::shared_ptr<Node>> nodes_;
};

namespace detail {

// Waits until `ready()` holds (checked under `mu`). Answers success, or
// operation_aborted when the wait was cancelled; it never throws. Cancellation is how
// the loser of every race (`a || b`, a deadline) ends, so it is answered as a value:
// an exception there would be thrown for most terminal chunks and API requests.
//
// GCC 12 destroys the temporaries of a co_await expression twice when the awaited
// operation throws, so callers pass only named values into it.
template <class Ready>
net::awaitable<error_code> wait_until(std::mutex& mu, WaitSet& waiters, std::shared_ptr<void> owner, Ready ready) {
  // Already there: go on without suspending (a completion queued through the
  // scheduler costs a round through the event loop).
  {
    std::lock_guard lock(mu);
    if (ready()) co_return error_code{};
  }
  auto initiate = [&mu, &waiters, &owner, &ready](auto handler) {
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      complete(std::move(handler), {});
      return;
    }
    waiters.park(std::move(handler), mu, owner);
  };
  auto token = net::as_tuple(net::use_awaitable);
  auto [ec] = co_await net::async_initiate<decltype(token), void(error_code)>(initiate, token);
  co_return ec;
}

}  // namespace detail

}  // namespace platform
