#pragma once
// The one asynchronous runtime of the process: a multi-threaded scheduler for tasks
// (C++20 coroutines on Asio) and a separate pool for blocking work (database drivers,
// file walks, the keychain). Every subsystem runs its tasks here; none starts threads
// of its own.
//
// Each worker thread runs an event loop (an io_context) of its own, and a task lives on
// one of them from its start to its end: its steps, its socket waits and its timers run
// on that one thread. A hand-off between threads happens only where work must move: to
// the blocking pool and back, to the window's thread, or when a task wakes a task that
// lives on another worker. Different tasks run in parallel on different workers.
//
// Every executor the runtime hands out runs on one thread, so it serialises like a
// strand: the waits inside one task never race each other (which `a || b` relies on),
// and objects bound to a task's executor need no lock. Objects shared between tasks
// still do, since those tasks may live on different workers.
//
// A worker with nothing to do sleeps in its event loop, unless one of its tasks keeps it
// awake for a short exchange (`AwakeClaim` in platform/worker_loop.hpp): then it polls
// for up to 100 microseconds first.
//
// A task must never block its thread on something another task provides: the other
// task may live on the same worker and would never run.
//
// g++ 12 can resume a coroutine at a wrong point (an illegal instruction) when a
// `co_await` sits in the condition of an `if`: await into a named value first.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "util/result.hpp"

namespace platform {

namespace net = boost::asio;
using Executor = net::any_io_executor;

class Runtime {
 public:
  // `workers` 0 means one per processor, at least two.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor for a new unit of work (a listener, a connection, a task started with
  // co_spawn): the least loaded worker's (fewest live tasks; the first of equals, so
  // that work done one piece after another keeps to one warm thread).
  Executor executor();
  // The same: a worker's executor serialises like a strand of its own.
  Executor new_strand() { return executor(); }

  // Starts a detached task on the least loaded worker. An exception that escapes it is
  // reported like a panic (crash report, standard error) and ends only that task.
  void spawn(std::string name, std::function<net::awaitable<void>()> task);
  // The same, on the worker of `where` (from `executor()`, for a task whose sockets
  // are made before it starts).
  void spawn(const Executor& where, std::string name, std::function<net::awaitable<void>()> task);
  // The same, on the worker where the unit of work named `home` lives (see `Home`), or
  // the least loaded one when no task holds that name: a command about a session runs
  // on the session's own thread and wakes it there without a hand-off.
  void spawn_at(std::string_view home, std::string name, std::function<net::awaitable<void>()> task);
  // The same; `then` runs on the task's thread right after the task's body, once the task
  // no longer counts towards its worker's load. A command's answer goes out there: the
  // caller's next command then finds this worker (whose loop and connections are warm)
  // free again instead of moving to another. Not run when the body throws or the
  // runtime stops first.
  void spawn_at(std::string_view home, std::string name, std::function<net::awaitable<void>()> task,
                std::function<void()> then);

  // A task's claim on a name (a session's id, say) for the length of its life: tasks
  // started with `spawn_at` that name join it on its worker. Made on the task's own
  // executor; the name is free again when the claim is destroyed.
  class Home {
   public:
    Home() = default;
    Home(Home&& o) noexcept : runtime_(std::exchange(o.runtime_, nullptr)), name_(std::move(o.name_)) {}
    Home& operator=(Home&& o) noexcept;
    ~Home() { release(); }

   private:
    friend class Runtime;
    Home(Runtime* r, std::string name) : runtime_(r), name_(std::move(name)) {}
    void release();
    Runtime* runtime_ = nullptr;
    std::string name_;
  };
  // REQUIRES: `ex` is an executor of this runtime (the calling task's).
  Home claim_home(std::string name, const Executor& ex);

  // Runs `f` on the blocking pool and resumes the caller on its own executor. A throwing
  // `f` answers "task N panicked with message …"; work not started before the runtime
  // stops answers "task N was cancelled". Jobs go to the thread that went idle last
  // (see platform/blocking_pool.hpp): work done one job after another keeps to one
  // thread and its heap.
  template <class F, class R = std::invoke_result_t<F&>>
  net::awaitable<util::Result<std::conditional_t<std::is_void_v<R>, std::monostate, R>>> run_blocking(F f);

  // Stops the scheduler and the blocking pool and joins their threads, then destroys
  // the tasks left waiting (unless called from a task: then the destructor does).
  // Idempotent.
  void shutdown();

  std::uint64_t next_task_id() { return ++task_ids_; }
  bool stopping() const { return stopping_.load(); }
  std::size_t worker_count() const { return workers_.size(); }

 private:
  struct Worker;
  Worker& least_loaded();
  Worker* worker_of(const Executor& ex);
  void spawn_on(Worker& w, std::string name, std::function<net::awaitable<void>()> task,
                std::function<void()> then = {});
  void drop_pending();

  std::vector<std::unique_ptr<Worker>> workers_;
  BlockingPool blocking_;
  std::mutex homes_mu_;
  std::map<std::string, Worker*, std::less<>> homes_;  // Guarded by homes_mu_.
  std::atomic<std::uint64_t> task_ids_{0};
  std::atomic<bool> stopping_{false};
};

// True when `ex` runs its work on one thread at a time: a strand, or an executor of the
// runtime's workers. Code that drives a library from completion handlers (libcurl, say)
// needs that and makes a strand only when it is not so.
bool runs_serially(const Executor& ex);

// Texts of a failed blocking task.
std::string task_panicked_text(std::uint64_t id, std::string_view message);
std::string task_cancelled_text(std::uint64_t id);

// Describes the exception in flight (for panic texts and reports).
std::string describe_exception(std::exception_ptr e);

// Reports an exception that escaped a task or blocking job: runs the crash-report hook
// and prints the message; the process goes on.
void report_escaped(std::string_view where, std::exception_ptr e);

namespace detail {

// A `run_blocking` call on its way through the pool: `body` answers the outcome, which
// goes to `handler` on the caller's executor. The caller's executor counts the call as
// outstanding work until then, so a loop run until it has no work left waits for it.
template <class Out, class Body, class Handler>
class BlockingCall final : public BlockingPool::Job {
 public:
  BlockingCall(std::uint64_t id, Body body, Handler handler)
      : id_(id),
        body_(std::move(body)),
        handler_(std::move(handler)),
        caller_(net::prefer(net::get_associated_executor(handler_), net::execution::outstanding_work.tracked)) {}

  void run() override { outcome_.emplace(body_()); }
  void cancel() override { outcome_.emplace(util::err(task_cancelled_text(id_))); }
  void deliver() override {
    net::post(caller_, [handler = std::move(handler_), outcome = std::move(*outcome_)]() mutable {
      std::move(handler)(std::move(outcome));
    });
  }

 private:
  std::uint64_t id_;
  Body body_;
  Handler handler_;
  Executor caller_;
  std::optional<Out> outcome_;
};

}  // namespace detail

template <class F, class R>
net::awaitable<util::Result<std::conditional_t<std::is_void_v<R>, std::monostate, R>>> Runtime::run_blocking(F f) {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Out = util::Result<Value>;
  const std::uint64_t id = next_task_id();
  auto body = [this, id, f = std::move(f)]() mutable -> Out {
    if (stopping_.load()) return Out(util::err(task_cancelled_text(id)));
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        return Out(std::monostate{});
      } else {
        return Out(f());
      }
    } catch (...) {
      auto e = std::current_exception();
      report_escaped("blocking task", e);
      return Out(util::err(task_panicked_text(id, describe_exception(e))));
    }
  };
  // Named locals on purpose: g++ 12 destroys a capturing lambda twice when it is a
  // temporary inside a co_await expression.
  auto start = [this, id, body = std::move(body)](auto handler) mutable {
    using Call = detail::BlockingCall<Out, decltype(body), decltype(handler)>;
    blocking_.submit(std::make_unique<Call>(id, std::move(body), std::move(handler)));
  };
  auto call = net::async_initiate<const net::use_awaitable_t<>&, void(Out)>(std::move(start), net::use_awaitable);
  co_return co_await std::move(call);
}

// Waits `d` on the calling task's executor; a cancelled sleep ends early, without
// throwing.
net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace platform
