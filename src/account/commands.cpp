#include "account/commands.hpp"

#include "state/app_state.hpp"

namespace account {

void register_commands(lib::Dispatcher& dispatcher) {
  dispatcher.sync("is_logged_in", {}, [](lib::Context& ctx) -> lib::Reply { return util::Json(ctx.state.is_logged_in()); });
}

}  // namespace account
