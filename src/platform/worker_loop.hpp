#pragma once
// What the runtime tells about the event loop behind an executor.

#include "platform/runtime.hpp"

namespace platform {

// True when one thread runs every handler of `ex`'s event loop for the loop's whole life
// (a worker of the runtime): what is registered with that loop may stay registered
// between the tasks that use it, provided it goes before the loop does.
bool loop_has_one_thread(const Executor& ex);

}  // namespace platform
