#pragma once
// Runs window work on the main thread and waits for its answer through a one-shot
// reply. When the main loop ends before the work runs, the posted work is dropped with
// its sending end, and the caller gets the closed-channel text.

#include <functional>

#include "platform/shell.hpp"

namespace platform {

net::awaitable<util::Status> invoke_main(Shell& shell, std::function<util::Status()> work);

}  // namespace platform
