#pragma once
// The local side of transfers: checking the files and folders a user chose, planning
// an upload tree, re-checking an upload's source and building a download's folder
// chain. All of them block on the file system: run them on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/watch.hpp"
#include "ssh/local/local_error.hpp"
#include "ssh/local/local_listing.hpp"  // download_directory
#include "ssh/transfer/task.hpp"
#include "ssh/transfer/transfer_error.hpp"

namespace ssh::local {

// A single plain file name: not empty, ".", "..", no NUL, "/" or "\".
bool validate_name(std::string_view name);
// The paths of 1 to 100 regular files or folders (not links) named in `folder`.
LocalResult<std::vector<std::filesystem::path>> upload_paths(const std::string& folder,
                                                             const std::vector<std::string>& names);

// Upload jobs for the selected paths into `remote_folder`, depth first, a folder's
// job before its contents; at most 10000 jobs and 64 levels below a selected entry.
transfer::TransferResult<std::vector<transfer::TransferJob>> plan_uploads(
    const std::vector<std::filesystem::path>& paths, const std::string& remote_folder);

// The path is a regular file (a folder with `is_directory`) and every folder above it
// a real folder, none of them a symbolic link.
transfer::TransferResult<> validate_upload_source(const std::filesystem::path& path, bool is_directory);

// Creates the missing levels of an absolute folder path one at a time, refusing any
// level that is a symbolic link or not a folder; stops at the next level once
// `cancel` holds true.
transfer::TransferResult<> ensure_download_directory(const std::filesystem::path& path,
                                                     const platform::Watch<bool>::Receiver& cancel);

}  // namespace ssh::local
