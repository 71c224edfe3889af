#pragma once
#include "lib/dispatcher.hpp"

namespace account {
// The account commands that exist so far: is_logged_in.
void register_commands(lib::Dispatcher& dispatcher);
}  // namespace account
