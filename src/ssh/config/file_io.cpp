/*
 * Writes a file by making sure its folder exists and handing the bytes to the shared replacing
 * writer, whose failure steps it folds into the fewer steps of `ReplaceError`. Reads a file into
 * memory up to a byte cap, treating a missing file as absent rather than as a failure. The two
 * functions share no state and can be called in any order.
 */
#include "ssh/config/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "commands/atomic_write.hpp"
#include "util/errno_text.hpp"

namespace ssh::config {
namespace fs = std::filesystem;

using util::errno_text;

util::Result<void, ReplaceError> replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path dir = target.parent_path();
  // A root path such as "/" has an empty relative part, and a bare name such as "known_hosts" has
  // an empty parent, so there is no folder to create and nothing touches the disk.
  if (target.relative_path().empty() || dir.empty()) return util::err(ReplaceError{ReplaceError::Step::kNoParent, {}});

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::err(ReplaceError{ReplaceError::Step::kCreateDir, ec.message()});

  auto replaced = ::commands::replace_file(target, bytes);
  if (replaced) return {};
  const auto& f = replaced.error();
  // An errno of 0 falls back to EIO, so every step except kNoParent carries a non-empty
  // description.
  const std::string detail = errno_text(f.error != 0 ? f.error : EIO);
  using From = ::commands::ReplaceFailure::Step;
  switch (f.step) {
    case From::kNoParent:
      return util::err(ReplaceError{ReplaceError::Step::kNoParent, {}});
    case From::kCreateTemp:
      return util::err(ReplaceError{ReplaceError::Step::kCreateTemp, detail});
    case From::kWrite:
    // Mode and close failures are reported as kWrite, so callers word these three steps with one
    // message.
    case From::kMode:
    case From::kClose:
      return util::err(ReplaceError{ReplaceError::Step::kWrite, detail});
    case From::kSync:
      return util::err(ReplaceError{ReplaceError::Step::kSync, detail});
    case From::kReplace:
      return util::err(ReplaceError{ReplaceError::Step::kReplace, detail});
  }
  // Reached only when the step holds a value outside the enum's named cases.
  return util::err(ReplaceError{ReplaceError::Step::kWrite, detail});
}

util::Result<std::optional<std::string>> read_capped(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a path component that is not a folder, means "no file yet", not a
    // failure.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return util::err(errno_text(errno));
  }
  std::string out;
  std::string failure;
  char buf[64 * 1024];
  while (out.size() < max_bytes) {
    // Each read asks for no more than the room left, so `out` never passes `max_bytes`; with a cap
    // of 100000 the reads ask for 65536 and then 34464, and any longer file is cut without an
    // error.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    // An interrupted read is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno_text(errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A read error discards the bytes already collected, and the descriptor is closed before
  // returning.
  if (!failure.empty()) return util::err(std::move(failure));
  return std::optional<std::string>(std::move(out));
}

}  // namespace ssh::config
