/*
 * Registers every subsystem's commands on one dispatcher; each module's registration panics on a
 * name outside the command table, a wrong mode or a duplicate.
 */
#include "account/commands.hpp"
#include "commands/database_commands.hpp"
#include "commands/api_commands.hpp"
#include "crash/commands.hpp"
#include "lib/app.hpp"
#include "store_updates/commands.hpp"
#include "tool_registry/tool_windows.hpp"
#include "window_appearance/window_appearance.hpp"
#include "ssh/commands/register.hpp"

namespace lib {

// Call once per dispatcher: a second call registers every name again, and check_registration
// panics on the first repeat.
void register_commands(Dispatcher& dispatcher) {
  crash::register_commands(dispatcher);
  account::register_commands(dispatcher);
  store_updates::register_commands(dispatcher);
  commands::register_database_commands(dispatcher);
  commands::register_api_commands(dispatcher);
  window_appearance::register_commands(dispatcher);
  tool_registry::register_commands(dispatcher);
  ssh::commands::register_commands(dispatcher);
}

}  // namespace lib
