#pragma once
// Replaces a data file in one step: readers and later runs see either the old content
// or the complete new content, never a half-written file.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace commands {

// Where a one-step replacement stopped, for callers that word their own messages.
struct ReplaceFailure {
  enum class Step { kNoParent, kCreateTemp, kWrite, kSync, kMode, kClose, kReplace };
  Step step;
  int error = 0;                // errno; 0 for kNoParent and for a write that wrote nothing
  std::filesystem::path place;  // the temporary file; its folder for kCreateTemp
};

struct ReplaceOptions {
  // The mode the replaced file ends with. Anything but 0600 is set explicitly on the
  // temporary file before the rename, so the process umask does not narrow it.
  mode_t mode = 0600;
  // Also flush the folder after the rename, so that the rename itself survives a power
  // loss. A failure there is not reported: the file has been replaced by then.
  bool sync_directory = false;
};

// The mechanism of `atomic_write` below, reporting the failed step.
util::Result<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                const ReplaceOptions& options = {});

// The text `atomic_write` answers for a failed step.
std::string replace_failure_text(const ReplaceFailure& failure);

// Writes `bytes` to a fresh temporary file beside `target` (".kavo-tmp-" followed by
// twelve random letters or digits, created exclusively with mode 0600), flushes it to the
// storage device and renames it over `target`. The replaced file ends with mode 0600;
// a symbolic link at `target` is replaced by a regular file, its destination is left
// alone. On any failure the temporary file is removed and `target` is unchanged.
//
// A bare relative name ("a.json") is written in the current directory; the root and
// the empty path answer "missing parent directory". A failed rename answers
// "failed to persist temporary file: <reason>"; other failures name the path.
// The directory itself is not flushed after the rename.
//
// Thread-safe; takes no lock. Concurrent writers of one target each use their own
// temporary file and the last rename wins.
util::Status atomic_write(const std::filesystem::path& target, std::string_view bytes);

// Replaces a user's own file (a document, a saved export) in one step, keeping the
// permission bits it had; a new file gets the usual 0666 less the process umask, not
// the 0600 of the application's data files. Anything at the path that is not a regular
// file (a FIFO, a device, a folder) is refused with kNotRegularFileText.
util::Status write_user_document(const std::filesystem::path& path, std::string_view body);

// The refusal of a path that names something other than a regular file; the path
// follows after "：".
inline constexpr std::string_view kNotRegularFileText = "不是普通文件";
std::string not_regular_file_text(const std::filesystem::path& path);

// Why open_regular_for_reading failed: errno of the open, or the path is not a regular
// file (error 0).
struct OpenFailure {
  int error = 0;
  bool not_regular = false;
};
// Opens an existing file for reading only when it is a regular file (links followed).
// The open itself never waits: a FIFO named like a document would otherwise block the
// caller until some program writes into it.
util::Result<util::UniqueFd, OpenFailure> open_regular_for_reading(const std::filesystem::path& path);

// Removes the temporary files that an interrupted `replace_file` left in `folder`:
// regular files named ".kavo-tmp-" and twelve letters or digits, older than a day.
// Nothing else is touched, not even the ".tmp" files of older versions, whose shape a
// user's own file may have; failures are ignored.
void remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace commands
