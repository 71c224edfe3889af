/*
 * Publishes a finished download's temporary file under its target name, resolving both names with
 * fstatat relative to one folder descriptor and never following a symbolic link.
 */
#include "ssh/transfer/local_commit.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ssh::transfer {
namespace {

using TK = TransferErrorKind;

bool entry_stat(int folder_fd, const std::string& name, struct stat& st) {
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

TransferResult<> finalize_download_without_overwrite(int folder_fd, const std::string& temp,
                                                     const std::string& target) {
  struct stat st {};
  // A symbolic link or any other entry at the target counts as existing.
  if (entry_stat(folder_fd, target, st)) return fail(TK::Conflict);
  if (!entry_stat(folder_fd, temp, st) || !S_ISREG(st.st_mode)) return fail(TK::LocalIo);
  // linkat never replaces an existing name: a target created since the check above
  // makes it fail with EEXIST instead of losing that file.
  if (::linkat(folder_fd, temp.c_str(), folder_fd, target.c_str(), 0) != 0) {
    return fail(errno == EEXIST ? TK::Conflict : TK::LocalIo);
  }
  // By now the data is reachable under both names, so this failure is not a failed copy.
  if (::unlinkat(folder_fd, temp.c_str(), 0) != 0) return fail(TK::UnknownFinalization);
  return {};
}

TransferResult<> finalize_download_with_overwrite(int folder_fd, const std::string& temp, const std::string& target) {
  struct stat st {};
  if (!entry_stat(folder_fd, temp, st)) return fail(TK::LocalIo);
  if (!S_ISREG(st.st_mode)) return fail(TK::InvalidTargetType);
  // The target must still exist as a regular file; renameat then replaces it in one step.
  if (!entry_stat(folder_fd, target, st)) return fail(TK::Conflict);
  if (!S_ISREG(st.st_mode)) return fail(TK::InvalidTargetType);
  if (::renameat(folder_fd, temp.c_str(), folder_fd, target.c_str()) != 0) return fail(TK::LocalIo);
  return {};
}

}  // namespace ssh::transfer
