#pragma once
#include "lib/dispatcher.hpp"

namespace account {
// account_snapshot, set_preference, logout, is_logged_in, send_code, verify_code,
// review_login, and the sync account's signup, unlock and lock.
void register_commands(lib::Dispatcher& dispatcher);
}  // namespace account
