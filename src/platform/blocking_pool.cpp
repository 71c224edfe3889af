#include "platform/blocking_pool.hpp"

#include <system_error>
#include <utility>

namespace platform {

BlockingPool::BlockingPool(unsigned limit) : limit_(limit == 0 ? 1 : limit) {}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    if (!idle_.empty()) {
      Thread* warmest = idle_.back();
      idle_.pop_back();
      warmest->next = std::move(job);
      warmest->wake.notify_one();
      return;
    }
    if (threads_.size() >= limit_) {
      waiting_.push_back(std::move(job));
      return;
    }
    auto& fresh = threads_.emplace_back(std::make_unique<Thread>());
    fresh->next = std::move(job);
    try {
      fresh->thread = std::thread([this, self = fresh.get()] { serve(*self); });
      return;
    } catch (const std::system_error&) {
      // The system has no thread to give: the job waits for a started one.
      job = std::move(fresh->next);
      threads_.pop_back();
      if (!threads_.empty()) {
        waiting_.push_back(std::move(job));
        return;
      }
    }
  }
  lock.unlock();
  job->cancel();
  job->deliver();
}

void BlockingPool::serve(Thread& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    self.wake.wait(lock, [&] { return self.next || stopping_; });
    // A job handed over but not started is left to `stop`, which cancels it.
    if (stopping_) return;
    auto job = std::move(self.next);
    lock.unlock();
    job->run();
    lock.lock();
    // Ready for more before the caller hears of this job: a caller that queues its
    // next job at once finds this same thread.
    if (!stopping_) {
      if (!waiting_.empty()) {
        self.next = std::move(waiting_.front());
        waiting_.pop_front();
      } else {
        idle_.push_back(&self);
      }
    }
    lock.unlock();
    job->deliver();
    job.reset();
    lock.lock();
  }
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& t : threads_) t->wake.notify_one();
  }
  // No thread starts once the pool is stopping, so threads_ holds still.
  for (auto& t : threads_) t->thread.join();
  std::deque<std::unique_ptr<Job>> left;
  {
    std::lock_guard lock(mu_);
    left = std::move(waiting_);
    for (auto& t : threads_) {
      if (t->next) left.push_back(std::move(t->next));
    }
  }
  for (auto& job : left) {
    job->cancel();
    job->deliver();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace platform
