#pragma once

namespace lib {
class Dispatcher;
}

namespace commands {

// The Markdown tool's thirteen commands.
void register_markdown_commands(lib::Dispatcher& dispatcher);

}  // namespace commands
