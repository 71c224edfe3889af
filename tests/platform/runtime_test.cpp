#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <ctime>
#include <future>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "crash/panic.hpp"
#include "platform/async_mutex.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/doorbell.hpp"
#include "platform/fair_semaphore.hpp"
#include "platform/one_shot.hpp"
#include "platform/watch.hpp"
#include "platform/worker_loop.hpp"
#include "support/coro.hpp"

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

using test_support::run;

TEST(FairSemaphore, ServesWaitersInArrivalOrderWithoutBarging) {
  platform::Runtime rt(4);
  platform::FairSemaphore sem(1);
  auto first = run(rt, sem.acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(net::co_spawn(
        rt.new_strand(),
        [&, i]() -> net::awaitable<void> {
          auto permit = co_await sem.acquire();
          std::lock_guard lock(mu);
          order.push_back(i);
        },
        net::use_future));
    // Each waiter must be parked before the next one asks.
    while (true) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mu);
      if (sem.available() == 0) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(sem.try_acquire()) << "a newcomer overtook the queue";
  first.release();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncMutex, AWaitThatLosesARaceLeavesTheQueue) {
  platform::Runtime rt(2);
  platform::AsyncMutex mutex;
  auto held = run(rt, mutex.lock());
  auto outcome = run(rt, [&]() -> net::awaitable<int> {
    net::steady_timer timer(co_await net::this_coro::executor, 20ms);
    auto r = co_await (mutex.lock() || timer.async_wait(net::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(outcome, 1) << "the timer should have won";
  held.release();
  // Nobody is left waiting, so the lock is free at once.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(BoundedChannel, KeepsValuesAcrossCancelledReceivesAndEndsWithTheSenders) {
  platform::Runtime rt(2);
  auto [tx, rx] = platform::BoundedChannel<int>::make(2);
  auto receiver = std::make_shared<platform::BoundedChannel<int>::Receiver>(std::move(rx));
  auto timed_out = run(rt, [&]() -> net::awaitable<bool> {
    net::steady_timer timer(co_await net::this_coro::executor, 10ms);
    auto r = co_await (receiver->receive() || timer.async_wait(net::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(tx.try_send(1), platform::SendResult::kSent);
  EXPECT_EQ(tx.try_send(2), platform::SendResult::kSent);
  EXPECT_EQ(tx.try_send(3), platform::SendResult::kFull);
  EXPECT_EQ(run(rt, receiver->receive()), 1);
  EXPECT_EQ(run(rt, receiver->receive()), 2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(rt, receiver->receive()), std::nullopt);
}

TEST(BoundedChannel, WaitReadyThatLosesARaceLeavesTheValueQueued) {
  platform::Runtime rt(2);
  auto [tx, rx] = platform::BoundedChannel<int>::make(2);
  auto receiver = std::make_shared<platform::BoundedChannel<int>::Receiver>(std::move(rx));
  EXPECT_EQ(tx.try_send(7), platform::SendResult::kSent);
  // Both sides are ready at once; the one started first wins, the other's wake-up
  // is already on its way when it is told to stop.
  auto winner = run(rt, [&]() -> net::awaitable<std::size_t> {
    auto other = net::post(co_await net::this_coro::executor, net::use_awaitable);
    auto raced = co_await (std::move(other) || receiver->wait_ready());
    co_return raced.index();
  }());
  EXPECT_EQ(winner, 0u);
  EXPECT_EQ(receiver->try_receive(), 7);
  EXPECT_FALSE(receiver->drained());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(receiver->drained());
}

TEST(OneShot, DeliversOnceOrReportsTheSenderGone) {
  platform::Runtime rt(2);
  {
    auto [tx, rx] = platform::OneShot<std::string>::make();
    auto receiver = std::make_shared<decltype(rx)>(std::move(rx));
    auto pending = net::co_spawn(rt.new_strand(), receiver->receive(), net::use_future);
    EXPECT_TRUE(tx.send("yes"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(pending.get(), "yes");
  }
  {
    auto [tx, rx] = platform::OneShot<std::string>::make();
    auto receiver = std::make_shared<decltype(rx)>(std::move(rx));
    auto pending = net::co_spawn(rt.new_strand(), receiver->receive(), net::use_future);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(pending.get(), std::nullopt);
  }
  {
    auto [tx, rx] = platform::OneShot<int>::make();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.receiver_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Watch, WakesWatchersOnChangeAndWhenTheSenderGoes) {
  platform::Runtime rt(2);
  auto [tx, rx] = platform::Watch<bool>::make(false);
  auto waiting = net::co_spawn(rt.new_strand(), rx.wait_for([](bool cancelled) { return cancelled; }), net::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  tx.send(true);
  EXPECT_TRUE(waiting.get());
  auto second = tx.subscribe();
  auto changed = net::co_spawn(rt.new_strand(), second.changed(), net::use_future);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(changed.get());
}

TEST(Doorbell, KeepsRingsAsOneUntilTheWaitAndWakesAWaiterFromAnotherThread) {
  platform::Runtime rt(2);
  platform::Doorbell bell;
  bell.ring();
  bell.ring();
  EXPECT_TRUE(run(rt, bell.wait())) << "a ring before the wait is kept";
  auto waiting = net::co_spawn(rt.new_strand(), bell.wait(), net::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << "two rings woke two waits";
  std::thread([&bell] { bell.ring(); }).join();
  EXPECT_TRUE(waiting.get());
}

// ring_here hands the ringing thread to the waiter: on a runtime thread the waiter has
// run before the call returns, on that thread; from any other thread it is woken as
// by ring.
TEST(Doorbell, RingHereRunsTheWaiterOnTheRingingThread) {
  platform::Runtime rt(4);
  platform::Doorbell bell;
  std::atomic<bool> resumed{false};
  std::thread::id waiter_thread;
  auto waiter = [&]() -> net::awaitable<bool> {
    const bool rang = co_await bell.wait();
    waiter_thread = std::this_thread::get_id();
    resumed = true;
    co_return rang;
  };
  auto waiting = net::co_spawn(rt.new_strand(), waiter(), net::use_future);
  ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  auto ringer = [&]() -> net::awaitable<std::pair<bool, std::thread::id>> {
    bell.ring_here();
    co_return std::make_pair(resumed.load(), std::this_thread::get_id());
  };
  const auto [seen, ringer_thread] = run(rt, ringer());
  EXPECT_TRUE(seen) << "the waiter had not run when ring_here returned";
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(waiter_thread, ringer_thread);

  auto again = net::co_spawn(rt.new_strand(), bell.wait(), net::use_future);
  ASSERT_EQ(again.wait_for(20ms), std::future_status::timeout);
  std::thread([&bell] { bell.ring_here(); }).join();
  EXPECT_TRUE(again.get());
  EXPECT_FALSE(bell.take()) << "the woken wait took the ring";
}

// The loser of every race is cancelled; that is the normal case, so the waits answer
// it as a value instead of throwing. Each wait is cancelled while it is parked; it must
// end without an exception, answer "nothing", and take nothing that comes afterwards.
TEST(Waits, ACancelledWaitAnswersNothingWithoutThrowing) {
  auto [one_tx, one_rx] = platform::OneShot<int>::make();
  auto [chan_tx, chan_rx] = platform::BoundedChannel<int>::make(2);
  auto [watch_tx, watch_rx] = platform::Watch<bool>::make(false);
  struct Case {
    const char* name;
    std::function<net::awaitable<bool>()> wait;  // true: answered "nothing"
    std::function<void()> then_check;            // what came later is still there
  };
  const Case cases[] = {
      {"OneShot::receive",
       [&]() -> net::awaitable<bool> {
         auto got = co_await one_rx.receive();
         co_return !got.has_value();
       },
       [&] {
         EXPECT_TRUE(one_tx.send(4));
         EXPECT_EQ(one_rx.try_receive(), 4);
       }},
      {"BoundedChannel::wait_ready",
       [&]() -> net::awaitable<bool> {
         const bool ready = co_await chan_rx.wait_ready();
         co_return !ready;
       },
       [&] {
         EXPECT_EQ(chan_tx.try_send(5), platform::SendResult::kSent);
         EXPECT_EQ(chan_rx.try_receive(), 5);
       }},
      {"BoundedChannel::receive",
       [&]() -> net::awaitable<bool> {
         auto got = co_await chan_rx.receive();
         co_return !got.has_value();
       },
       [&] {
         EXPECT_EQ(chan_tx.try_send(6), platform::SendResult::kSent);
         EXPECT_EQ(chan_rx.try_receive(), 6);
       }},
      {"Watch::changed",
       [&]() -> net::awaitable<bool> {
         const bool changed = co_await watch_rx.changed();
         co_return !changed;
       },
       [&] {
         watch_tx.send(true);
         EXPECT_TRUE(watch_rx.get());
       }},
      {"Watch::wait_for",
       [&]() -> net::awaitable<bool> {
         auto lowered = [](bool v) { return !v; };
         const bool held = co_await watch_rx.wait_for(lowered);
         co_return !held;
       },
       [] {}},
      {"sleep_for",
       []() -> net::awaitable<bool> {
         const auto start = std::chrono::steady_clock::now();
         co_await platform::sleep_for(std::chrono::hours(1));
         co_return std::chrono::steady_clock::now() - start < std::chrono::minutes(1);
       },
       [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    net::cancellation_signal cancel;
    std::optional<std::pair<std::exception_ptr, bool>> ended;
    net::co_spawn(io, c.wait(), net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool nothing) {
                    ended.emplace(e, nothing);
                  }));
    io.poll();  // runs the wait until it is parked
    ASSERT_FALSE(ended) << "the wait did not wait";
    cancel.emit(net::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->first) << platform::describe_exception(ended->first);
    EXPECT_TRUE(ended->second);
    c.then_check();
  }
}

// A task keeps to one worker thread: its timers, its waits on other tasks and its
// blocking work all resume it there. Tasks spawned side by side get workers of their
// own (each waits here for the other on a barrier that blocks its thread), and a task
// spawned at a claimed home joins the claimer's thread.
TEST(Runtime, ATaskStaysOnOneThreadAndTasksRunInParallel) {
  platform::Runtime rt(4);
  std::barrier meet(2);
  std::promise<std::vector<std::thread::id>> first_steps, second_steps;
  auto [tx, rx] = platform::OneShot<int>::make();
  auto shared_rx = std::make_shared<decltype(rx)>(std::move(rx));
  auto shared_tx = std::make_shared<decltype(tx)>(std::move(tx));
  rt.spawn("first", [&, shared_rx]() -> net::awaitable<void> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    meet.arrive_and_wait();
    co_await platform::sleep_for(2ms);
    seen.push_back(std::this_thread::get_id());
    auto value = co_await shared_rx->receive();  // sent by the other task, from its thread
    EXPECT_EQ(value.value_or(0), 7);
    seen.push_back(std::this_thread::get_id());
    auto blocking = co_await rt.run_blocking([] { return 1; });
    EXPECT_TRUE(blocking.ok());
    seen.push_back(std::this_thread::get_id());
    first_steps.set_value(seen);
  });
  rt.spawn("second", [&, shared_tx]() -> net::awaitable<void> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    meet.arrive_and_wait();
    co_await platform::sleep_for(5ms);
    shared_tx->send(7);
    seen.push_back(std::this_thread::get_id());
    second_steps.set_value(seen);
  });
  auto first = first_steps.get_future();
  auto second = second_steps.get_future();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the two tasks did not run side by side";
  const auto a = first.get();
  const auto b = second.get();
  for (auto id : a) EXPECT_EQ(id, a.front()) << "the first task changed threads";
  for (auto id : b) EXPECT_EQ(id, b.front()) << "the second task changed threads";
  EXPECT_NE(a.front(), b.front());

  std::promise<std::thread::id> home_thread, guest_thread;
  std::promise<void> guest_done;
  auto guest_ran = guest_done.get_future().share();
  rt.spawn("home", [&, guest_ran]() -> net::awaitable<void> {
    auto here = co_await net::this_coro::executor;
    auto home = rt.claim_home("session-1", here);
    home_thread.set_value(std::this_thread::get_id());
    // Keep the claim until the guest has run.
    while (guest_ran.wait_for(0ms) != std::future_status::ready) co_await platform::sleep_for(1ms);
  });
  const auto home_id = home_thread.get_future().get();
  rt.spawn("other", []() -> net::awaitable<void> { co_await platform::sleep_for(50ms); });
  rt.spawn_at("session-1", "guest", [&]() -> net::awaitable<void> {
    guest_thread.set_value(std::this_thread::get_id());
    guest_done.set_value();
    co_return;
  });
  EXPECT_EQ(guest_thread.get_future().get(), home_id);
}

// A task waiting in a primitive that its own frame keeps alive (a session task holds its
// session's table, which holds the doorbell it sleeps on) is owned only by that cycle:
// when the runtime stops, it must be destroyed with the loop, as a task waiting on a
// timer is, or it and all it holds would never be freed.
TEST(Runtime, TasksWaitingInWhatTheyHoldGoWithTheRuntime) {
  using Wait = std::function<net::awaitable<void>()>;
  struct Case {
    const char* name;
    std::function<Wait()> make;
  };
  const Case cases[] = {
      {"Doorbell::wait",
       [] {
         return [bell = std::make_shared<platform::Doorbell>()]() -> net::awaitable<void> {
           (void)co_await bell->wait();
         };
       }},
      {"Doorbell::wait raced against a timer",
       [] {
         return [bell = std::make_shared<platform::Doorbell>()]() -> net::awaitable<void> {
           (void)co_await (bell->wait() || platform::sleep_for(std::chrono::hours(1)));
         };
       }},
      {"OneShot::receive",
       [] {
         auto pair = std::make_shared<decltype(platform::OneShot<int>::make())>(platform::OneShot<int>::make());
         return [pair]() -> net::awaitable<void> { (void)co_await pair->second.receive(); };
       }},
      {"BoundedChannel::receive",
       [] {
         auto pair = std::make_shared<decltype(platform::BoundedChannel<int>::make(1))>(
             platform::BoundedChannel<int>::make(1));
         return [pair]() -> net::awaitable<void> { (void)co_await pair->second.receive(); };
       }},
      {"Watch::changed",
       [] {
         auto pair = std::make_shared<decltype(platform::Watch<bool>::make(false))>(platform::Watch<bool>::make(false));
         return [pair]() -> net::awaitable<void> { (void)co_await pair->second.changed(); };
       }},
      {"FairSemaphore::acquire",
       [] {
         return [sem = std::make_shared<platform::FairSemaphore>(0)]() -> net::awaitable<void> {
           auto permit = co_await sem->acquire();
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> seen = alive;
    std::promise<void> waiting;
    {
      platform::Runtime rt(2);
      rt.spawn(c.name, [wait = c.make(), alive = std::move(alive), &waiting]() -> net::awaitable<void> {
        waiting.set_value();
        co_await wait();
      });
      // The loop stops only after this step, which parks the task.
      waiting.get_future().wait();
    }
    EXPECT_TRUE(seen.expired()) << "the waiting task outlived its runtime";
  }
}

// A claim keeps a worker polling only for a moment after each piece of work: a worker
// whose task holds one through a long wait, or whose claim went a while ago, sleeps and
// burns no processor time. Work posted to it from another thread while it polls runs.
TEST(AwakeClaim, KeepsAWorkerPollingOnlyBriefly) {
  platform::Runtime rt(2);
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  auto spent = run(rt, [&]() -> net::awaitable<std::vector<std::chrono::nanoseconds>> {
    auto here = co_await net::this_coro::executor;
    std::vector<std::chrono::nanoseconds> out;
    {
      platform::AwakeClaim awake(here);
      const auto before = cpu_now();
      co_await platform::sleep_for(300ms);
      out.push_back(cpu_now() - before);
      // Sent from another thread while this one polls or sleeps.
      auto [tx, rx] = platform::OneShot<int>::make();
      std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
      auto value = co_await rx.receive();
      sender.join();
      EXPECT_EQ(value.value_or(0), 7);
    }
    co_await platform::sleep_for(1ms);  // the claim's last moment of polling
    const auto before = cpu_now();
    co_await platform::sleep_for(300ms);
    out.push_back(cpu_now() - before);
    co_return out;
  }());
  rt.shutdown();
  ASSERT_EQ(spent.size(), 2u);
  // Polling through the whole wait would cost about 300 ms.
  EXPECT_LT(spent[0], 100ms) << "the claimed worker kept polling through a long wait";
  EXPECT_LT(spent[1], 100ms) << "the worker kept polling after its claim went";
}

TEST(RunBlocking, AnswersTheValueOrTheRuntimesFailureText) {
  platform::Runtime rt(2);
  std::vector<std::string> reports;
  std::mutex mu;
  std::promise<void> task_fault_reported;
  auto previous = crash::take_hook();
  crash::set_hook([&](std::string_view message, std::string_view) {
    std::lock_guard lock(mu);
    reports.emplace_back(message);
    if (message == "task fault") task_fault_reported.set_value();
  });

  auto value = run(rt, rt.run_blocking([] { return 42; }));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);

  auto failed = run(rt, rt.run_blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("task ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(" panicked with message \"boom\"")) << failed.error();

  // An exception escaping a task fails only that task.
  std::promise<void> after;
  rt.spawn("failing task", []() -> net::awaitable<void> {
    throw std::logic_error("task fault");
    co_return;
  });
  rt.spawn("next task", [&]() -> net::awaitable<void> {
    after.set_value();
    co_return;
  });
  after.get_future().get();
  task_fault_reported.get_future().get();
  rt.shutdown();
  crash::set_hook(previous);
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(reports.begin(), reports.end(), "boom"), reports.end());
  EXPECT_NE(std::find(reports.begin(), reports.end(), "task fault"), reports.end());
}

// Blocking work done one job after another keeps to one thread (and the heap the C
// library gives that thread); jobs that overlap get threads of their own, never more
// than the limit.
TEST(RunBlocking, SequentialJobsKeepToOneThreadAndOverlappingOnesSpreadToTheLimit) {
  constexpr unsigned kLimit = 4;
  platform::Runtime rt(2, kLimit);
  auto sequential = run(rt, [&]() -> net::awaitable<std::set<std::thread::id>> {
    std::set<std::thread::id> ids;
    for (int i = 0; i < 50; ++i) {
      auto id = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
      EXPECT_TRUE(id.ok());
      if (id.ok()) ids.insert(*id);
    }
    co_return ids;
  }());
  EXPECT_EQ(sequential.size(), 1u) << "jobs run one after another wandered over threads";

  // Twice the limit at once: the first kLimit can only all get in if they run side by
  // side; the rest wait for a free thread.
  constexpr int kJobs = 2 * kLimit;
  std::mutex mu;
  std::condition_variable all_in;
  int inside = 0, arrived = 0, most_inside = 0;
  auto job = [&] {
    std::unique_lock lock(mu);
    most_inside = std::max(most_inside, ++inside);
    ++arrived;
    all_in.notify_all();
    const bool met = all_in.wait_for(lock, 30s, [&] { return arrived >= static_cast<int>(kLimit); });
    --inside;
    return std::make_pair(met, std::this_thread::get_id());
  };
  std::vector<std::future<std::pair<bool, std::thread::id>>> answers;
  for (int i = 0; i < kJobs; ++i) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::thread::id>>>();
    answers.push_back(done->get_future());
    rt.spawn("overlapping", [&, done]() -> net::awaitable<void> {
      auto answer = co_await rt.run_blocking(job);
      done->set_value(answer.ok() ? *answer : std::make_pair(false, std::thread::id()));
    });
  }
  std::set<std::thread::id> threads;
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
    auto [met, id] = a.get();
    EXPECT_TRUE(met) << "the jobs within the limit did not run side by side";
    threads.insert(id);
  }
  EXPECT_EQ(most_inside, static_cast<int>(kLimit));
  EXPECT_EQ(threads.size(), kLimit);
}

// Stopping the runtime loses no job: those under way end and answer, those still queued
// answer that they were cancelled without having run. The callers here live on a loop
// of their own, which outlives the runtime.
TEST(RunBlocking, JobsQueuedWhenTheRuntimeStopsAnswerCancelled) {
  constexpr int kRunning = 2, kQueued = 3;
  auto rt = std::make_unique<platform::Runtime>(2, kRunning);
  net::io_context callers;
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  bool open = false;
  std::vector<std::optional<util::Result<int>>> answers(kRunning + kQueued);
  for (int i = 0; i < kRunning + kQueued; ++i) {
    net::co_spawn(
        callers,
        [&, i]() -> net::awaitable<void> {
          answers[i] = co_await rt->run_blocking([&, i] {
            std::unique_lock lock(mu);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            return i;
          });
        },
        net::detached);
  }
  callers.poll();  // every caller has handed its job over
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return started == kRunning; }));
  }
  std::thread stopper([&] { rt->shutdown(); });
  while (!rt->stopping()) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  callers.run_for(30s);  // ends as soon as every caller has its answer
  stopper.join();
  EXPECT_EQ(started, kRunning) << "a queued job ran after the runtime stopped";
  for (int i = 0; i < kRunning + kQueued; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].has_value()) << "a job was lost";
    if (i < kRunning) {
      ASSERT_TRUE(answers[i]->ok()) << answers[i]->error();
      EXPECT_EQ(**answers[i], i);
    } else {
      ASSERT_FALSE(answers[i]->ok());
      EXPECT_TRUE(answers[i]->error().ends_with(" was cancelled")) << answers[i]->error();
    }
  }
}

}  // namespace
