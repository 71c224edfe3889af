#include "account/commands.hpp"
#include "commands/api_commands.hpp"
#include "crash/commands.hpp"
#include "lib/app.hpp"

namespace lib {

void register_commands(Dispatcher& dispatcher) {
  crash::register_commands(dispatcher);
  account::register_commands(dispatcher);
  commands::register_api_commands(dispatcher);
}

}  // namespace lib
