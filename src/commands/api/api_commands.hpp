#pragma once
// The seven commands of the API tool.

namespace lib {
class Dispatcher;
}

namespace commands {

void register_api_commands(lib::Dispatcher& dispatcher);

}  // namespace commands
