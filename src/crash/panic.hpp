#pragma once
// The native side's one fatal path. `panic` runs the installed panic hook (the crash
// report writer, once start-up has installed it; before that the default hook, which
// only prints) and aborts. Exceptions that escape a runtime task or `main`, and
// `std::terminate`, go through the same hook; an escaped task exception is contained
// by the runtime and the process goes on.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace crash {

// The reason recorded when a panic carried no text.
inline constexpr std::string_view kDefaultReason = "a native panic occurred";

// `message` and `location` ("file:line") of one panic.
using PanicHook = std::function<void(std::string_view message, std::string_view location)>;

// Prints "thread '<name>' panicked at <location>:\n<message>\n" to standard error.
void default_hook(std::string_view message, std::string_view location);

// Installs `hook` process-wide and answers the one it replaces.
PanicHook take_hook();
void set_hook(PanicHook hook);

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Runs the hook for a fault that the caller contains (the process goes on).
void report(std::string_view message, std::string_view location);

// Routes std::terminate (an uncaught exception, a noexcept violation) through the hook.
void install_terminate_handler();

std::string location_text(const std::source_location& where);

}  // namespace crash
