#include "account/commands.hpp"
#include "crash/commands.hpp"
#include "lib/app.hpp"
#include "tool_registry/tool_windows.hpp"
#include "window_appearance/window_appearance.hpp"

namespace lib {

void register_commands(Dispatcher& dispatcher) {
  crash::register_commands(dispatcher);
  account::register_commands(dispatcher);
  window_appearance::register_commands(dispatcher);
  tool_registry::register_commands(dispatcher);
}

}  // namespace lib
