// GCC 12 destroys an aggregate temporary (a lambda with captures, a braced struct)
// written inside a co_await expression twice. The waits of the synchronisation types and the blocking pool
// hand such lambdas to Asio; these cases count references across each wait.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "platform/async_mutex.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/one_shot.hpp"
#include "platform/runtime.hpp"

namespace platform {
namespace {

void run(net::io_context& io, net::awaitable<void> task) {
  std::exception_ptr failure;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(CoroutineLifetime, WaitsKeepTheirReferences) {
  net::io_context io;
  auto gate = std::make_shared<AsyncMutex>();
  auto [tx, rx] = OneShot<int>::make();
  auto [ctx, crx] = BoundedChannel<int>::make(1);
  run(io, [&]() -> net::awaitable<void> {
    {
      auto held = co_await gate->lock();
      EXPECT_TRUE(gate->try_lock() == std::nullopt);
    }
    EXPECT_TRUE(gate->try_lock());
    tx.send(5);
    EXPECT_EQ(co_await rx.receive(), 5);
    (void)ctx.try_send(6);
    EXPECT_EQ(co_await crx.receive(), 6);
  }());
  EXPECT_EQ(gate.use_count(), 1);
  gate.reset();  // a lost reference would free the semaphore state twice here
}

TEST(CoroutineLifetime, BlockingJobKeepsItsCaptures) {
  auto shared = std::make_shared<int>(3);
  {
    Runtime runtime(1, 1);
    net::io_context io;
    run(io, [&]() -> net::awaitable<void> {
      auto job = [shared] { return *shared; };  // named: see the note in runtime.hpp
      auto got = co_await runtime.run_blocking(std::move(job));
      EXPECT_EQ(*got, 3);
    }());
    // The pool thread lets go of the job's frame only after it has answered; once the
    // runtime has joined its threads and is gone, nothing else can hold the capture.
  }
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {
TEST(CoroutineLifetime, OneShotRacesATimer) {
  using namespace boost::asio::experimental::awaitable_operators;
  net::io_context io;
  auto [tx, rx] = OneShot<int>::make();
  run(io, [&]() -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor);
    t.expires_after(std::chrono::seconds(5));
    tx.send(1);
    auto r = co_await (rx.receive() || t.async_wait(net::use_awaitable));
    EXPECT_EQ(r.index(), 0u);
  }());
}
}  // namespace
}  // namespace platform

namespace platform {
namespace {
TEST(CoroutineLifetime, SecondWaiterGetsTheGate) {
  net::io_context io;
  AsyncMutex gate;
  int order = 0;
  run(io, [&]() -> net::awaitable<void> {
    auto held = co_await gate.lock();
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(
        ex,
        [&]() -> net::awaitable<void> {
          auto second = co_await gate.lock();
          order = 2;
        },
        net::detached);
    co_await sleep_for(std::chrono::milliseconds(1));
    order = 1;
  }());
  EXPECT_EQ(order, 2);
}
}  // namespace
}  // namespace platform
