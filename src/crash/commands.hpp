#pragma once
#include "lib/dispatcher.hpp"

namespace crash {
// pending_crash_report, clear_crash_report.
void register_commands(lib::Dispatcher& dispatcher);
}  // namespace crash
