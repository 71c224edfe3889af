#pragma once
// Our temporary files that a transfer could not remove: an upload whose link dropped, a
// server session that was killed, a process that died mid-copy. An upload's temporary
// name is known to the process while one of its tasks holds it; once no task does and
// the file has stayed unchanged for a while, it is a leftover and may go. Uploads sweep
// the remote folder they start writing into, and a new session of a saved connection
// sweeps the folders where an upload of an earlier one left its file behind.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/sftp/browser.hpp"

namespace ssh::transfer {

namespace net = boost::asio;

inline constexpr std::string_view kUploadTempPrefix = ".kavo-upload-";
inline constexpr std::string_view kDownloadTempPrefix = ".kavo-download-";
// `prefix` followed by a version-4 UUID in lower case: exactly the names we make.
bool is_leftover_name(std::string_view name, std::string_view prefix);

// A local ".kavo-download-" file older than this is removed when a batch next writes
// into its folder (a download's own process removes its file whenever it can).
inline constexpr std::chrono::hours kLocalLeftoverAge{24};
// A remote ".kavo-upload-" file that no task of this process holds goes once it has
// not changed for this long: a copy still running in another process writes to its
// file far more often than that.
inline constexpr std::chrono::minutes kUploadLeftoverQuietAge{10};
// Folders remembered per saved connection, at most (the oldest are forgotten first).
inline constexpr std::size_t kMaxLeftBehindFolders = 256;

// The process's own view of its upload temporary names. Thread-safe.
class UploadTemps {
 public:
  // A task is about to create `name` (a bare file name) / is done with it.
  void hold(const std::string& name);
  void release(const std::string& name);
  bool held(std::string_view name) const;

  // An upload of a session of `connection` ended without removing its temporary file
  // in `folder` (a normalised remote path).
  void left_behind(const std::string& connection, const std::string& folder);
  // The folders where one may remain, oldest first.
  std::vector<std::string> left_behind_in(const std::string& connection) const;
  // A sweep found nothing of ours left in `folder`.
  void cleared(const std::string& connection, const std::string& folder);

  std::chrono::seconds quiet_age() const;
  // For tests, which cannot wait minutes.
  void set_quiet_age(std::chrono::seconds age);

 private:
  mutable std::mutex mu_;
  std::multiset<std::string, std::less<>> held_;  // Guarded by mu_.
  // Guarded by mu_: per connection, its folders in the order they were added.
  std::map<std::string, std::vector<std::string>> left_behind_;
  std::chrono::seconds quiet_age_ = kUploadLeftoverQuietAge;  // Guarded by mu_.
};

// Removes from the remote `folder` our ".kavo-upload-" regular files that no task of
// this process holds and that have stayed unchanged for the quiet age. Answers true
// when the listing was complete and nothing of ours was kept. Removal failures are not
// reported: what stays is found by a later sweep.
net::awaitable<bool> sweep_upload_leftovers(std::shared_ptr<sftp::SftpBrowser> browser,
                                            std::shared_ptr<UploadTemps> temps, std::string folder);

// Sweeps every folder where an upload of an earlier session of the browser's
// connection left its temporary file; a folder found clear is forgotten.
net::awaitable<void> sweep_left_behind(std::shared_ptr<sftp::SftpBrowser> browser, std::shared_ptr<UploadTemps> temps);

// The same for the ".kavo-download-" files of a local folder, by its open descriptor:
// those older than kLocalLeftoverAge go.
void remove_local_leftovers(int folder_fd);

}  // namespace ssh::transfer
