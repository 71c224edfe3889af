/*
 * Registers the JSON tool's three commands, each of which first refuses calls from any other
 * window. Load and save run their file work through run_blocking and unwrap two results: the outer
 * one for the blocking run, the inner one for the file operation. A large save first sends
 * save_json_tool_document_part calls, which append to the shared json_tool_parts state under its
 * lock. save_json_tool_document with parts set then closes the sequence by taking the gathered
 * text and appending its own.
 */
#include "commands/json_tool/json_tool_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/json_tool/json_tool_document.hpp"
#include "lib/dispatcher.hpp"

namespace commands {

namespace net = boost::asio;

namespace {

util::Status require_json_window(const lib::Context& ctx) {
  if (ctx.window != kJsonToolWindow) return util::err(std::string(kJsonToolWrongWindow));
  return {};
}

}  // namespace

void register_json_tool_commands(lib::Dispatcher& d) {
  d.async("load_json_tool_document", {}, [](lib::Context ctx) -> net::awaitable<lib::Reply> {
    if (auto allowed = require_json_window(ctx); !allowed) co_return lib::text_error(allowed.error());
    auto load = [&shell = ctx.shell]() -> util::Result<util::Json> {
      auto dir = shell.app_local_data_dir();
      if (!dir) return util::err(dir.error());
      return load_json_tool_document(*dir);
    };
    auto loaded = co_await ctx.runtime.run_blocking(std::move(load));
    if (!loaded) co_return lib::text_error(loaded.error());
    if (!*loaded) co_return lib::text_error(loaded->error());
    co_return std::move(**loaded);
  });
  // A big text may come in parts first (save_json_tool_document_part); `parts` then says
  // how many, and `text` is the last one.
  d.async("save_json_tool_document", {"mode", "text", "parts"},
          [](lib::Context ctx, std::string mode, std::string text,
             std::optional<std::uint32_t> parts) -> net::awaitable<lib::Reply> {
            if (auto allowed = require_json_window(ctx); !allowed) co_return lib::text_error(allowed.error());
            // The lock is held only while the parts are joined. The gathered state is emptied
            // whatever the outcome, so after a failed save the client must start again at index 0.
            if (parts) {
              auto gathered = ctx.state.json_tool_parts.lock_or_panic();
              auto whole = finish_json_tool_document_parts(*gathered, *parts, text);
              if (!whole) co_return lib::text_error(whole.error());
              text = std::move(*whole);
            }
            // text is moved into the task so the blocking work owns it; mode is captured by
            // reference, which holds because the coroutine frame lives until the awaited run
            // returns.
            auto save = [&shell = ctx.shell, &mode, text = std::move(text)]() mutable -> util::Status {
              auto dir = shell.app_local_data_dir();
              if (!dir) return util::err(dir.error());
              return save_json_tool_document(*dir, mode, std::move(text));
            };
            auto saved = co_await ctx.runtime.run_blocking(std::move(save));
            if (!saved) co_return lib::text_error(saved.error());
            if (!*saved) co_return lib::text_error(saved->error());
            // A successful save answers null.
            co_return util::Json(nullptr);
          });
  d.sync("save_json_tool_document_part", {"index", "text"},
         [](lib::Context& ctx, std::uint32_t index, std::string text) -> lib::Reply {
           if (auto allowed = require_json_window(ctx); !allowed) return lib::text_error(allowed.error());
           auto gathered = ctx.state.json_tool_parts.lock_or_panic();
           if (auto added = add_json_tool_document_part(*gathered, index, text); !added)
             return lib::text_error(added.error());
           return util::Json(nullptr);
         });
}

}  // namespace commands
