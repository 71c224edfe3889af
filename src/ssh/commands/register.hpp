#pragma once
#include "lib/dispatcher.hpp"

namespace ssh::commands {

// The SSH tool's profile, credential and host-key commands.
void register_commands(lib::Dispatcher& dispatcher);

}  // namespace ssh::commands
