#pragma once
// The remote halves of a transfer task over the session's SFTP client: planning a
// download tree, creating an upload's remote folders, and copying one file in either
// direction into a temporary file that is published under the target name only when
// the copy is complete.
//
// Copies keep up to kRequestsInFlight requests of kChunkBytes outstanding, as many as
// the link carries (sftp::FlowWindow); a download on a link that carries all of them
// asks for the same bytes in fewer, larger READs (sftp::ReadAhead). The bytes, checks
// and commit steps are those of a one-request-at-a-time copy. Requests whose order the
// server keeps (those on one handle, and requests whose outcome the next one does not
// depend on) go out together instead of one round trip each, and each copy reuses its
// buffers: a small file costs three round trips and one visit to the blocking pool, up
// or down.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/watch.hpp"
#include "ssh/sftp/browser.hpp"
#include "ssh/transfer/leftovers.hpp"
#include "ssh/transfer/task.hpp"
#include "ssh/transfer/transfer_error.hpp"

namespace ssh::transfer {

namespace net = boost::asio;

inline constexpr std::uint32_t kChunkBytes = 32768;
inline constexpr std::size_t kRequestsInFlight = 64;

// The remote folders one batch has already made sure of (created, or found to be
// folders), so an upload walks each folder once per batch; every file still checks
// its folder chain in the round trip that opens its temporary file. Thread-safe.
class BatchFolders {
 public:
  bool contains(const std::string& path) const {
    std::lock_guard lock(mu_);
    return known_.count(path) != 0;
  }
  void add(const std::string& path) {
    std::lock_guard lock(mu_);
    known_.insert(path);
  }
  // True for the first call with `folder` (a remote or a local one): the batch's first
  // write into it, which clears our own stale leftovers there.
  bool first_write_into(const std::string& folder) {
    std::lock_guard lock(mu_);
    return written_.insert(folder).second;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> known_;    // Guarded by mu_.
  std::set<std::string> written_;  // Guarded by mu_: "remote:" or "local:" and the path.
};

// What the worker hands a copy step.
struct StepHooks {
  StepHooks(platform::Runtime& r, platform::Watch<bool>::Receiver c) : runtime(&r), cancel(std::move(c)) {}
  platform::Runtime* runtime;  // its blocking pool
  platform::Watch<bool>::Receiver cancel;
  // (transferred, total) after every chunk; returns at once.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  // Awaited once just before the commit; its error ends the copy.
  std::function<net::awaitable<TransferResult<>>()> finalize;
  // The batch's folders; none for a task run on its own (a retry).
  std::shared_ptr<BatchFolders> folders;
  // The process's upload temporary names; none where nobody sweeps (some tests).
  std::shared_ptr<UploadTemps> temps;
  // Called when a copy will send no more requests (its remote side is done and
  // re-checked) but still has local work before its commit: the worker hands its
  // transfer permit to the next task meanwhile. May be empty.
  std::function<void()> remote_done;
};

net::awaitable<TransferResult<std::vector<TransferJob>>> plan_downloads(std::shared_ptr<sftp::SftpBrowser> browser,
                                                                         std::string remote_folder,
                                                                         std::vector<std::string> names,
                                                                         std::filesystem::path local_folder);

// Every level of `path` exists as a remote folder. Levels that all exist already are
// checked in one round trip; creating missing ones is one walk per session at a time.
// A folder in `folders` is taken as done (the file's own chain check follows). With
// `temps`, our leftovers in the folder are swept beside the walk: on a batch's first
// visit of it, or every time for a task run on its own (a retry).
net::awaitable<TransferResult<>> ensure_upload_directory(std::shared_ptr<sftp::SftpBrowser> browser,
                                                         std::string path, platform::Watch<bool>::Receiver cancel,
                                                         std::shared_ptr<BatchFolders> folders = nullptr,
                                                         std::shared_ptr<UploadTemps> temps = nullptr);
// The remote path is a regular file (a folder with `is_directory`) below real folders.
net::awaitable<TransferResult<>> validate_download_source(std::shared_ptr<sftp::SftpBrowser> browser,
                                                          std::string path, bool is_directory);

// Answer: the bytes copied. The local source is checked as validate_upload_source does.
net::awaitable<TransferResult<std::uint64_t>> upload_file(std::shared_ptr<sftp::SftpBrowser> browser,
                                                          std::string remote_dir, std::string remote_name,
                                                          std::filesystem::path local_path, bool overwrite,
                                                          StepHooks hooks);
net::awaitable<TransferResult<std::uint64_t>> download_file(std::shared_ptr<sftp::SftpBrowser> browser,
                                                            std::string remote_dir, std::string remote_name,
                                                            std::filesystem::path local_folder, bool overwrite,
                                                            StepHooks hooks);

// ensure_download_directory on the blocking pool; a failed pool task is "local_io".
net::awaitable<TransferResult<>> prepare_download_directory(platform::Runtime& runtime,
                                                            std::filesystem::path folder,
                                                            platform::Watch<bool>::Receiver cancel);

}  // namespace ssh::transfer
