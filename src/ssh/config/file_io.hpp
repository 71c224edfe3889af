#pragma once
// Reading and replacing the SSH tool's two data files.
//
// `replace_file` creates the data file's folder, then replaces the file in one step
// with the shared writer (`commands::replace_file`: temporary file, flush, rename; the
// target is unchanged on any failure). Each step reports itself so callers can word
// their own messages.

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
