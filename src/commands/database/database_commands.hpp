#pragma once
#include "lib/dispatcher.hpp"

namespace commands {
// The Database tool's commands that exist so far: database_classify_sql,
// cancel_database_query and the five PostgreSQL commands.
void register_database_commands(lib::Dispatcher& dispatcher);
}  // namespace commands
