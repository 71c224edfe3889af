#pragma once
#include "lib/dispatcher.hpp"

namespace commands {
// The Database tool's commands: database_classify_sql, cancel_database_query, the five
// PostgreSQL commands, the five SQLite commands, the load and save commands of the
// tool's four files and the three password commands.
void register_database_commands(lib::Dispatcher& dispatcher);
}  // namespace commands
