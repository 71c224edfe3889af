#pragma once
// What the runtime tells about the event loop behind an executor.

#include "platform/runtime.hpp"

namespace platform {

class WorkerLoopService;

// True when one thread runs every handler of `ex`'s event loop for the loop's whole life
// (a worker of the runtime): what is registered with that loop may stay registered
// between the tasks that use it, provided it goes before the loop does.
bool loop_has_one_thread(const Executor& ex);

// Keeps the worker behind `ex` awake while it lives and for a moment after: when the
// worker runs out of work it polls its event loop for up to 100 microseconds before
// it sleeps. For a short exchange whose answer is due within about that time (a request
// to a nearby server, and the caller's next command after its answer): on a machine
// whose idle processors sleep, waking a sleeping thread costs more than such an
// exchange itself. Does nothing on an executor that is not a worker's. Made and
// destroyed on `ex`'s thread (a task's own executor); not copyable.
class AwakeClaim {
 public:
  explicit AwakeClaim(const Executor& ex);
  ~AwakeClaim();
  AwakeClaim(const AwakeClaim&) = delete;
  AwakeClaim& operator=(const AwakeClaim&) = delete;

 private:
  WorkerLoopService* worker_ = nullptr;  // null when `ex` is not a worker's
};

}  // namespace platform
