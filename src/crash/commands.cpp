/*
 * Registers the two synchronous crash-report commands: any failure becomes a text error,
 * pending_crash_report's value (a report or null) is answered as it is, and clearing answers null.
 */
#include "crash/commands.hpp"

#include "crash/crash_report.hpp"

namespace crash {

void register_commands(lib::Dispatcher& dispatcher) {
  // Both find the data directory through the shell on every call.
  dispatcher.sync("clear_crash_report", {}, [](lib::Context& ctx) -> lib::Reply {
    auto dir = ctx.shell.app_local_data_dir();
    if (!dir) return lib::text_error(dir.error());
    if (auto cleared = clear_crash_report(*dir); !cleared) return lib::text_error(cleared.error());
    return util::Json(nullptr);
  });
  dispatcher.sync("pending_crash_report", {}, [](lib::Context& ctx) -> lib::Reply {
    auto dir = ctx.shell.app_local_data_dir();
    if (!dir) return lib::text_error(dir.error());
    auto report = pending_crash_report(*dir);
    if (!report) return lib::text_error(report.error());
    return std::move(*report);
  });
}

}  // namespace crash
