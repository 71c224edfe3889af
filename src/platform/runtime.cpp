#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <iostream>
#include <system_error>

#include "crash/panic.hpp"

namespace platform {

namespace {

// The scheduler's workers: one per processor, at least two and at most four. The
// tasks mostly wait (on sockets, timers, the blocking pool); what limits them is how
// fast work passes between threads. All workers share one queue, and each handler
// queued behind another wakes one more sleeping worker, which often finds nothing
// left to do: with eight workers on eight processors, a terminal's output (one
// round trip through the interface per chunk) came through at two thirds of the
// speed it had with three or four, and most of its system calls were those wake-ups.
constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 4;

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(), work_(net::make_work_guard(io_)), blocking_(blocking_threads) {
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), kMinWorkers, kMaxWorkers);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A completion handler outside any task threw; keep the worker alive.
          report_escaped("runtime worker", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopping_.exchange(true)) return;
  work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  blocking_.join();
}

void Runtime::spawn(std::string name, std::function<net::awaitable<void>()> task) {
  net::co_spawn(new_strand(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_escaped(name, e);
  });
}

std::string task_panicked_text(std::uint64_t id, std::string_view message) {
  return "task " + std::to_string(id) + " panicked with message \"" + std::string(message) + "\"";
}

std::string task_cancelled_text(std::uint64_t id) { return "task " + std::to_string(id) + " was cancelled"; }

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return std::string(crash::kDefaultReason);
  }
}

void report_escaped(std::string_view where, std::exception_ptr e) {
  // Cancellation of a task (its window closed, the runtime stopping) is not a fault.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == net::error::operation_aborted) return;
  } catch (...) {
  }
  crash::report(describe_exception(e), std::string(where) + ":0");
}

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  (void)ec;
}

}  // namespace platform
