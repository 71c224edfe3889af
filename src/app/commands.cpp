// The composition root: the one place that knows every tool.

#include "app/app.hpp"

#include "account/commands.hpp"
#include "commands/api/api_commands.hpp"
#include "commands/capture/capture_commands.hpp"
#include "commands/database/database_commands.hpp"
#include "commands/json_tool/json_tool_commands.hpp"
#include "commands/markdown/markdown_commands.hpp"
#include "crash/commands.hpp"
#include "ssh/commands/register.hpp"
#include "store_updates/commands.hpp"
#include "sync/commands.hpp"
#include "tool_registry/tool_windows.hpp"
#include "window_appearance/window_appearance.hpp"

namespace app {

// Puts the commands of each subsystem on one dispatcher, one call per tool, in a fixed order.
// finish_setup calls it once, after the dispatcher is built on the state and before the markdown
// scope is granted. Until it returns, dispatch finds no command, so a new tool's commands become
// reachable only by adding its register call here.
void register_commands(lib::Dispatcher& dispatcher) {
  crash::register_commands(dispatcher);
  account::register_commands(dispatcher);
  record_sync::register_commands(dispatcher);
  store_updates::register_commands(dispatcher);
  commands::register_database_commands(dispatcher);
  commands::register_api_commands(dispatcher);
  commands::register_markdown_commands(dispatcher);
  commands::register_json_tool_commands(dispatcher);
  commands::register_capture_commands(dispatcher);
  window_appearance::register_commands(dispatcher);
  tool_registry::register_commands(dispatcher);
  ssh::commands::register_commands(dispatcher);
}

}  // namespace app
