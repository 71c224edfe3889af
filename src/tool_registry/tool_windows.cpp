/*
 * Opens tool windows on request. The "open_tool_window" command looks up an available tool, takes
 * the app's window lock and hands raise_or_create to the shell's main thread. There, a window
 * already carrying the tool's label is shown, un-minimised and focused; otherwise a new one is
 * built from tool_window_spec. Label and URL both derive from the id, so each tool maps to one
 * label.
 */
#include "tool_registry/tool_windows.hpp"

#include <iostream>

#include "platform/main_thread.hpp"

namespace tool_registry {

std::string tool_window_label(std::string_view tool_id) { return "tool-" + std::string(tool_id); }

platform::WindowSpec tool_window_spec(const ToolDefinition& tool) {
  return platform::WindowSpec{tool_window_label(tool.id), "/?tool=" + tool.id, tool.name,           kToolWindowWidth,
                              kToolWindowHeight,          kToolWindowMinWidth, kToolWindowMinHeight};
}

namespace {

// Main thread.
util::Status raise_or_create(platform::Shell& shell, const ToolDefinition& tool) {
  std::string label = tool_window_label(tool.id);
  // The three calls run in order and stop at the first failure, whose status is returned.
  if (shell.has_window(label)) {
    if (auto r = shell.show_window(label); !r) return r;
    if (auto r = shell.unminimize_window(label); !r) return r;
    return shell.focus_window(label);
  }
  if (auto r = shell.create_window(tool_window_spec(tool)); !r) return r;
  if (auto r = shell.set_window_icon(label); !r) return r;
  // The translucency is not waited for: it only decorates, and its failure is printed.
  shell.post_main([&shell, label] {
    if (auto glass = shell.apply_translucency(label); !glass) {
      std::cerr << "failed to apply window vibrancy: " << glass.error() << "\n" << std::flush;
    }
  });
  // Success is returned before the translucency job has run.
  return {};
}

}  // namespace

lib::net::awaitable<util::Status> open_tool_window(platform::Shell& shell, state::AppState& state,
                                                   std::string tool_id) {
  const ToolDefinition* tool = find_available(tool_id);
  // Unknown ids and tools marked unavailable get the same answer.
  if (!tool) co_return util::err(std::string(kNotAvailableText));
  // The gate is held across the main-thread work, so two concurrent opens cannot both miss
  // has_window and create the window twice.
  auto gate = co_await state.window_lock.lock();
  // Built outside the co_await: g++ 12 mis-destroys lambda captures that are
  // temporaries of an await expression.
  std::function<util::Status()> work = [&shell, tool] { return raise_or_create(shell, *tool); };
  auto done = co_await platform::invoke_main(shell, std::move(work));
  co_return done;
}

void register_commands(lib::Dispatcher& dispatcher) {
  dispatcher.async("open_tool_window", {"toolId"},
                   [](lib::Context ctx, std::string tool_id) -> lib::net::awaitable<lib::Reply> {
                     auto opened = co_await open_tool_window(ctx.shell, ctx.state, std::move(tool_id));
                     if (!opened) co_return lib::text_error(opened.error());
                     // A successful open replies with JSON null.
                     co_return util::Json(nullptr);
                   });
}

}  // namespace tool_registry
