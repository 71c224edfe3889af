#pragma once
// Reading and replacing the SSH tool's two data files.
//
// `replace_file` replaces one of the SSH tool's data files in one step, creating its folder first:
// a temporary file ".tmp" + 6 random letters or digits (exclusive, mode 0600) in the
// target's folder, written, flushed to the device, renamed over the target. On any
// failure the temporary file is removed and the target is unchanged. Each step
// reports itself so callers can word their own messages.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ssh::config {

struct ReplaceError {
  enum class Step { kNoParent, kCreateDir, kCreateTemp, kWrite, kSync, kReplace };
  Step step;
  std::string detail;  // the system's description; empty for kNoParent
};

util::Result<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Reads at most `max_bytes` bytes of the file. nullopt when the file (or a folder on
// its path) does not exist; otherwise an error is the system's description.
util::Result<std::optional<std::string>> read_capped(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace ssh::config
