#pragma once
// The threads of the runtime's blocking pool (see `Runtime::run_blocking`): up to
// `limit` threads, started one at a time only when every started one is busy, each
// job handed to the thread that went idle last.
//
// Why not any idle thread: glibc gives each thread a cache of freed blocks and, under
// contention, an arena of its own, and keeps both for the thread's life. Work done one
// job after another (a batch's file opens, a database's queries) would wander over all
// the threads when the system wakes whichever it likes, touching and keeping a heap on
// each; handed to the warmest thread it stays on one or two, and so does its memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class BlockingPool {
 public:
  // A piece of blocking work and whoever waits for it.
  class Job {
   public:
    virtual ~Job() = default;
    // On a pool thread: does the work and keeps its outcome.
    virtual void run() = 0;
    // Instead of `run`, when the pool stops before the job started: keeps a
    // cancellation as the outcome.
    virtual void cancel() = 0;
    // After `run` or `cancel`: hands the outcome over. Must not block.
    virtual void deliver() = 0;
  };

  explicit BlockingPool(unsigned limit);
  ~BlockingPool() { stop(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. Once the pool is stopping, the job is cancelled and delivered at once
  // on the calling thread.
  void submit(std::unique_ptr<Job> job);

  // Lets the running jobs end and joins every thread; the jobs that had not started are
  // cancelled and delivered, none is dropped. Idempotent; not from a pool thread.
  void stop();

  // Threads started so far.
  std::size_t threads() const;

 private:
  struct Thread {
    std::condition_variable wake;
    std::unique_ptr<Job> next;  // handed over while idle; guarded by mu_
    std::thread thread;
  };
  void serve(Thread& self);

  const unsigned limit_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Thread>> threads_;  // guarded by mu_
  std::vector<Thread*> idle_;                     // the last one went idle last; guarded by mu_
  std::deque<std::unique_ptr<Job>> waiting_;      // while every thread is busy; guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
};

}  // namespace platform
