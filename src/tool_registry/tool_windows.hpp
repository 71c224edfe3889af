#pragma once
// Tool windows: one window per tool, labelled "tool-" + id, loading "/?tool=" + id.

#include <string>

#include "lib/dispatcher.hpp"
#include "platform/shell.hpp"
#include "state/app_state.hpp"
#include "tool_registry/tool_registry.hpp"

namespace tool_registry {

inline constexpr std::string_view kNotAvailableText = "This tool is not available yet";
inline constexpr int kToolWindowWidth = 1200;
inline constexpr int kToolWindowHeight = 800;
inline constexpr int kToolWindowMinWidth = 720;
inline constexpr int kToolWindowMinHeight = 520;

std::string tool_window_label(std::string_view tool_id);
platform::WindowSpec tool_window_spec(const ToolDefinition& tool);

// Brings the tool's window to the front (show, un-minimise, focus) or creates it, under
// `state.window_lock` so that concurrent calls make one window. The lookup comes first
// and takes no lock. Window work runs on the shell's main thread.
lib::net::awaitable<util::Status> open_tool_window(platform::Shell& shell, state::AppState& state, std::string tool_id);

// open_tool_window
void register_commands(lib::Dispatcher& dispatcher);

}  // namespace tool_registry
