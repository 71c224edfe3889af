#pragma once
// The one asynchronous runtime of the process: a multi-threaded scheduler for tasks
// (C++20 coroutines on Asio) and a separate pool for blocking work (database drivers,
// file walks, the keychain). Every subsystem runs its tasks here; none starts threads
// of its own.
//
// Each task gets a strand of its own, so the waits inside one task never race each
// other (which `a || b` relies on) while different tasks run in parallel.
//
// g++ 12 can resume a coroutine at a wrong point (an illegal instruction) when a
// `co_await` sits in the condition of an `if`: await into a named value first.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/result.hpp"

namespace platform {

namespace net = boost::asio;
using Executor = net::any_io_executor;

class Runtime {
 public:
  // `workers` 0 means one per processor, from two to four (see runtime.cpp).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  Executor new_strand() { return net::make_strand(io_); }

  // Starts a detached task on its own strand. An exception that escapes it is reported
  // like a panic (crash report, standard error) and ends only that task.
  void spawn(std::string name, std::function<net::awaitable<void>()> task);

  // Runs `f` on the blocking pool and resumes the caller on its own executor. A throwing
  // `f` answers "task N panicked with message …"; work not started before the runtime
  // stops answers "task N was cancelled".
  template <class F, class R = std::invoke_result_t<F&>>
  net::awaitable<util::Result<std::conditional_t<std::is_void_v<R>, std::monostate, R>>> run_blocking(F f);

  // Stops the scheduler and the blocking pool and joins their threads. Idempotent.
  void shutdown();

  std::uint64_t next_task_id() { return ++task_ids_; }
  bool stopping() const { return stopping_.load(); }

 private:
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  net::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> task_ids_{0};
  std::atomic<bool> stopping_{false};
};

// Texts of a failed blocking task.
std::string task_panicked_text(std::uint64_t id, std::string_view message);
std::string task_cancelled_text(std::uint64_t id);

// Describes the exception in flight (for panic texts and reports).
std::string describe_exception(std::exception_ptr e);

// Reports an exception that escaped a task or blocking job: runs the crash-report hook
// and prints the message; the process goes on.
void report_escaped(std::string_view where, std::exception_ptr e);

template <class F, class R>
net::awaitable<util::Result<std::conditional_t<std::is_void_v<R>, std::monostate, R>>> Runtime::run_blocking(F f) {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Out = util::Result<Value>;
  const std::uint64_t id = next_task_id();
  // The job is a named local on purpose: g++ 12 destroys a capturing lambda twice when
  // it is a temporary inside a co_await expression.
  auto job = [this, id, f = std::move(f)]() mutable -> net::awaitable<std::optional<Out>> {
    if (stopping_.load()) co_return Out(util::err(task_cancelled_text(id)));
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        co_return Out(std::monostate{});
      } else {
        co_return Out(f());
      }
    } catch (...) {
      auto e = std::current_exception();
      report_escaped("blocking task", e);
      co_return Out(util::err(task_panicked_text(id, describe_exception(e))));
    }
  };
  auto outcome = co_await net::co_spawn(blocking_.get_executor(), std::move(job), net::use_awaitable);
  co_return std::move(*outcome);
}

// Waits `d` on the calling task's executor; a cancelled sleep ends early, without
// throwing.
net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace platform
