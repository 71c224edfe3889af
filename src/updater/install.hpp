#pragma once
// Putting a new executable in place of the running one, and starting it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace updater {

// The file the process runs from (via /proc/self/exe). After `replace_executable` the
// kernel reports the old, unlinked file as "PATH (deleted)"; that suffix is dropped,
// so the answer stays the path where the new executable now lives.
util::Result<std::filesystem::path> running_executable();

// Replaces `target` with `contents` in one step with the shared writer
// (`commands::replace_file`): a temporary file beside it is written, flushed to disk,
// given mode 0755 and renamed over `target`, then the folder is flushed (symbolic
// links are followed, so the link stays and its file is replaced). A failure before
// the rename leaves `target` untouched and removes the temporary file.
//
// When the user cannot write to the folder of `target` (a system-wide install), the
// answer is the text of `not_writable_text` and nothing is written.
util::Status replace_executable(const std::filesystem::path& target, std::string_view contents);
std::string not_writable_text(const std::filesystem::path& folder);

// Replaces the process image with `executable`, given `args` as its argument list
// (args[0] included); only standard input, output and error stay open across it.
// Answers only when the exec fails.
util::Status restart(const std::filesystem::path& executable, const std::vector<std::string>& args);
// The same with the process's own arguments (from /proc/self/cmdline) and
// `running_executable()`.
util::Status restart();

}  // namespace updater
