#include "account/commands.hpp"
#include "crash/commands.hpp"
#include "lib/app.hpp"
#include "ssh/commands/register.hpp"

namespace lib {

void register_commands(Dispatcher& dispatcher) {
  crash::register_commands(dispatcher);
  account::register_commands(dispatcher);
  ssh::commands::register_commands(dispatcher);
}

}  // namespace lib
