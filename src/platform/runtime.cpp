#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>

#include "crash/panic.hpp"
#include "platform/worker_loop.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that runs out of work polls its loop before it sleeps, while one of
// its tasks holds an `AwakeClaim` and once more after the last one went.
constexpr auto kAwakeSpin = std::chrono::microseconds(100);

}  // namespace

// Marks the event loops of the runtime's workers (each is run by one thread only) and
// counts the claims that keep the worker awake. Claims are made and dropped on the
// worker's own thread.
class WorkerLoopService : public net::execution_context::service {
 public:
  using key_type = WorkerLoopService;
  static inline net::execution_context::id id;
  explicit WorkerLoopService(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  std::atomic<int> claims{0};
  std::atomic<bool> released{false};  // a claim went since the loop last looked

 private:
  void shutdown() override {}
};

namespace {

// Runs the loop of one worker until it stops. A worker sleeps in the reactor when it runs
// out of work, except while it is kept awake: then it polls for up to kAwakeSpin first.
// The spin starts over after each piece of work a claim was held for, and once more
// after the piece of work in which the last claim went (which usually answers a caller).
void run_worker_loop(net::io_context& io, WorkerLoopService& awake) {
  std::optional<Clock::time_point> poll_until;
  while (!io.stopped()) {
    const bool claimed = awake.claims.load(std::memory_order_relaxed) > 0 ||
                         (awake.released.load(std::memory_order_relaxed) && awake.released.exchange(false));
    if (!claimed && !poll_until) {
      io.run_one();
      continue;
    }
    const auto now = Clock::now();
    if (claimed) poll_until = now + kAwakeSpin;
    if (*poll_until <= now) {
      poll_until.reset();
      io.run_one();
      continue;
    }
    bool ran = false;
    do {
      ran = io.poll() > 0;
    } while (!ran && Clock::now() < *poll_until && !io.stopped());
    if (!ran) io.run_one();
  }
}

net::execution_context& context_of(const Executor& ex) { return net::query(ex, net::execution::context); }

}  // namespace

struct Runtime::Worker {
  // An event loop whose pending work can be destroyed before the loop itself.
  struct Loop : net::io_context {
    using net::io_context::io_context;
    void drop_pending() { shutdown(); }
  };
  // Concurrency hint 1: one thread runs this loop, so a handler it queues for itself
  // goes to the thread's private queue without a lock or a wake-up.
  Loop io{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::atomic<std::size_t> tasks{0};  // live tasks placed here
  std::thread thread;
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    net::make_service<WorkerLoopService>(w->io);
    workers_.push_back(std::move(w));
  }
  for (auto& w : workers_) {
    w->thread = std::thread([io = &w->io, awake = &net::use_service<WorkerLoopService>(w->io)] {
      for (;;) {
        try {
          run_worker_loop(*io, *awake);
          return;
        } catch (...) {
          // A completion handler outside any task threw; keep the worker alive.
          report_escaped("runtime worker", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  drop_pending();
}

void Runtime::shutdown() {
  if (stopping_.exchange(true)) return;
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  bool on_worker = false;
  for (auto& w : workers_) {
    if (w->thread.get_id() == std::this_thread::get_id()) {
      on_worker = true;
    } else if (w->thread.joinable()) {
      w->thread.join();
    }
  }
  // The blocking jobs under way end; those not started answer that they were cancelled.
  blocking_.stop();
  // At once, while whatever the owner keeps beside the runtime (the application's
  // state) still exists for the tasks' destructors. A task that stops the runtime
  // itself would be destroyed under its own feet: the destructor does it then.
  if (!on_worker) drop_pending();
}

void Runtime::drop_pending() {
  // Tasks left suspended (on a timer, a socket or a wait in one of the runtime's
  // primitives) are destroyed with their loop, and a task's frame may hold a timer or a
  // socket of another worker's loop: every loop lets go of its pending work first,
  // while all of them still exist. A task destroyed there may wake a task of a loop
  // already dropped (a permit it held goes to the next waiter): the second pass
  // destroys that one too. Dropping again is harmless.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& w : workers_) w->io.drop_pending();
  }
}

Runtime::Worker& Runtime::least_loaded() {
  Worker* best = workers_.front().get();
  std::size_t best_load = best->tasks.load(std::memory_order_relaxed);
  for (auto& w : workers_) {
    const std::size_t load = w->tasks.load(std::memory_order_relaxed);
    if (load < best_load) {
      best = w.get();
      best_load = load;
    }
  }
  return *best;
}

Runtime::Worker* Runtime::worker_of(const Executor& ex) {
  auto& ctx = context_of(ex);
  for (auto& w : workers_) {
    if (&w->io == &ctx) return w.get();
  }
  return nullptr;
}

Executor Runtime::executor() { return least_loaded().io.get_executor(); }

void Runtime::spawn(std::string name, std::function<net::awaitable<void>()> task) {
  spawn_on(least_loaded(), std::move(name), std::move(task));
}

void Runtime::spawn(const Executor& where, std::string name, std::function<net::awaitable<void>()> task) {
  Worker* w = worker_of(where);
  spawn_on(w ? *w : least_loaded(), std::move(name), std::move(task));
}

void Runtime::spawn_at(std::string_view home, std::string name, std::function<net::awaitable<void>()> task) {
  spawn_at(home, std::move(name), std::move(task), {});
}

void Runtime::spawn_at(std::string_view home, std::string name, std::function<net::awaitable<void>()> task,
                       std::function<void()> then) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(homes_mu_);
    if (auto it = homes_.find(home); it != homes_.end()) w = it->second;
  }
  spawn_on(w ? *w : least_loaded(), std::move(name), std::move(task), std::move(then));
}

void Runtime::spawn_on(Worker& w, std::string name, std::function<net::awaitable<void>()> task,
                       std::function<void()> then) {
  w.tasks.fetch_add(1, std::memory_order_relaxed);
  // The task stops counting as soon as its body ends, not when co_spawn's completion
  // runs a turn of the loop later, and before `then` tells anyone it is done: a
  // command's answer wakes the caller, whose next command would otherwise find this
  // worker still busy and go to a cold one.
  struct Counted {
    std::atomic<std::size_t>* tasks;
    ~Counted() { tasks->fetch_sub(1, std::memory_order_relaxed); }
  };
  auto body = [task = std::move(task), then = std::move(then), &w]() -> net::awaitable<void> {
    {
      Counted counted{&w.tasks};
      co_await task();
    }
    if (then) then();
  };
  net::co_spawn(w.io.get_executor(), std::move(body), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_escaped(name, e);
  });
}

Runtime::Home Runtime::claim_home(std::string name, const Executor& ex) {
  Worker* w = worker_of(ex);
  if (!w) return Home();
  std::lock_guard lock(homes_mu_);
  homes_[name] = w;
  return Home(this, std::move(name));
}

Runtime::Home& Runtime::Home::operator=(Home&& o) noexcept {
  if (this != &o) {
    release();
    runtime_ = std::exchange(o.runtime_, nullptr);
    name_ = std::move(o.name_);
  }
  return *this;
}

void Runtime::Home::release() {
  if (!runtime_) return;
  std::lock_guard lock(runtime_->homes_mu_);
  runtime_->homes_.erase(name_);
  runtime_ = nullptr;
}

bool runs_serially(const Executor& ex) {
  if (ex.target<net::strand<net::io_context::executor_type>>() || ex.target<net::strand<Executor>>()) return true;
  return loop_has_one_thread(ex);
}

bool loop_has_one_thread(const Executor& ex) { return net::has_service<WorkerLoopService>(context_of(ex)); }

AwakeClaim::AwakeClaim(const Executor& ex) {
  auto& ctx = context_of(ex);
  if (!net::has_service<WorkerLoopService>(ctx)) return;
  worker_ = &net::use_service<WorkerLoopService>(ctx);
  worker_->claims.fetch_add(1, std::memory_order_relaxed);
}

AwakeClaim::~AwakeClaim() {
  if (!worker_) return;
  worker_->released.store(true, std::memory_order_relaxed);
  worker_->claims.fetch_sub(1, std::memory_order_relaxed);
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
