#pragma once
// The commands of the JSON/YAML tool: load_json_tool_document, save_json_tool_document
// and save_json_tool_document_part (a big document's text in parts before the save).
// Only the tool's own window may call them; the file work runs on the blocking pool,
// never on the window's thread.

namespace lib {
class Dispatcher;
}

namespace commands {

void register_json_tool_commands(lib::Dispatcher& dispatcher);

}  // namespace commands
