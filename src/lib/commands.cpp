#include "account/commands.hpp"
#include "commands/database_commands.hpp"
#include "commands/api_commands.hpp"
#include "crash/commands.hpp"
#include "lib/app.hpp"
#include "store_updates/commands.hpp"

namespace lib {

void register_commands(Dispatcher& dispatcher) {
  crash::register_commands(dispatcher);
  account::register_commands(dispatcher);
  store_updates::register_commands(dispatcher);
  commands::register_database_commands(dispatcher);
  commands::register_api_commands(dispatcher);
}

}  // namespace lib
