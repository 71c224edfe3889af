#pragma once
// The fixed table of commands that the interface may call: name, mode, whether the
// command receives the calling window, and the form of its errors. A command is served
// only once its subsystem registers a handler for it (see Dispatcher).

#include <array>
#include <cstddef>
#include <string_view>

namespace lib {

enum class Mode { kSync, kAsync };
enum class ErrorForm { kText, kSsh, kStore, kNone };

struct CommandRow {
  std::string_view name;
  Mode mode;
  bool receives_window;
  ErrorForm errors;
};

inline constexpr std::size_t kCommandCount = 111;
extern const std::array<CommandRow, kCommandCount> kCommandTable;

// Exact, byte-for-byte match; nullptr when the name is not in the table.
const CommandRow* find_command(std::string_view name);

}  // namespace lib
