#pragma once
// The local commit of a download. Both names are resolved inside one folder held
// open since before the copy, and no step follows a symbolic link, so a link swapped
// into the path between the checks and the commit cannot redirect the write.

#include <string>

#include "ssh/transfer/transfer_error.hpp"

namespace ssh::transfer {

// Publishes `temp` as `target` only if `target` does not exist (hard link), then
// removes the temporary name: "conflict" when the target exists, "local_io" when the
// link fails otherwise or `temp` is not a regular file, "unknown_finalization" when
// the target holds the data but the temporary name could not be removed.
TransferResult<> finalize_download_without_overwrite(int folder_fd, const std::string& temp,
                                                     const std::string& target);
// Replaces the existing regular file `target` with `temp` in one step: "conflict"
// when the target is gone, "invalid_target_type" when either is not a regular file,
// "local_io" when the rename fails.
TransferResult<> finalize_download_with_overwrite(int folder_fd, const std::string& temp, const std::string& target);

}  // namespace ssh::transfer
