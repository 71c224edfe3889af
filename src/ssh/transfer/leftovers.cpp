/*
 * Implements the leftover bookkeeping and the sweeps that use it. A name counts as ours only with
 * the given prefix and a lower-case version-4 UUID. UploadTemps keeps the held names, the bounded
 * per-connection folder lists and the quiet age under one mutex. sweep_upload_leftovers lists a
 * remote folder and removes only files that are regular, unheld and old enough; its true answer is
 * what lets sweep_left_behind forget a folder. remove_local_leftovers removes old files the same
 * way from a local folder descriptor, without any held set.
 */
#include "ssh/transfer/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ssh/sftp/remote_path.hpp"

namespace ssh::transfer {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A remote file's time is the server's clock, compared with ours. Our own files in use
// are kept by the held set whatever the clocks say; a server clock behind ours by more
// than the quiet age could make another process's file look old.
bool unchanged_for(std::int64_t mtime_seconds, std::chrono::seconds age) {
  // Negative when the mtime is ahead of our clock, and then never old enough; e.g. with an age of
  // 600 s, a file last changed 700 s ago gives 700 ≥ 600, true.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now - std::chrono::seconds(mtime_seconds) >= age;
}

// Attrs without permissions count as not regular, so such an entry is neither removed nor counted
// as kept.
bool is_regular(const sftp::Attrs& a) {
  return a.permissions && (*a.permissions & sftp::kFileTypeMask) == sftp::kTypeFile;
}

}  // namespace

bool is_leftover_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view id = name.substr(prefix.size());
  // Exactly 36 characters: dashes at 8, 13, 18 and 23, lower-case hex everywhere else, with '4' at
  // 14 and one of 8, 9, a or b at 19.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

void UploadTemps::hold(const std::string& name) {
  std::lock_guard lock(mu_);
  held_.insert(name);
}

void UploadTemps::release(const std::string& name) {
  std::lock_guard lock(mu_);
  // held_ is a multiset and only one instance is erased, so a name held twice stays held until its
  // second release.
  if (auto it = held_.find(name); it != held_.end()) held_.erase(it);
}

bool UploadTemps::held(std::string_view name) const {
  std::lock_guard lock(mu_);
  return held_.find(name) != held_.end();
}

void UploadTemps::left_behind(const std::string& connection, const std::string& folder) {
  std::lock_guard lock(mu_);
  auto& folders = left_behind_[connection];
  // A folder already listed keeps its place and is not moved to the newest end.
  if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return;
  // At the limit the oldest folder is dropped before the new one is appended; e.g. the 257th
  // distinct folder pushes out the first.
  if (folders.size() >= kMaxLeftBehindFolders) folders.erase(folders.begin());
  folders.push_back(folder);
}

std::vector<std::string> UploadTemps::left_behind_in(const std::string& connection) const {
  std::lock_guard lock(mu_);
  auto it = left_behind_.find(connection);
  return it == left_behind_.end() ? std::vector<std::string>{} : it->second;
}

void UploadTemps::cleared(const std::string& connection, const std::string& folder) {
  std::lock_guard lock(mu_);
  auto it = left_behind_.find(connection);
  if (it == left_behind_.end()) return;
  std::erase(it->second, folder);
  // A connection whose list becomes empty is removed, so the map holds no empty entries.
  if (it->second.empty()) left_behind_.erase(it);
}

std::chrono::seconds UploadTemps::quiet_age() const {
  std::lock_guard lock(mu_);
  return quiet_age_;
}

void UploadTemps::set_quiet_age(std::chrono::seconds age) {
  std::lock_guard lock(mu_);
  quiet_age_ = age;
}

net::awaitable<bool> sweep_upload_leftovers(std::shared_ptr<sftp::SftpBrowser> browser,
                                            std::shared_ptr<UploadTemps> temps, std::string folder) {
  auto& client = browser->client();
  auto handle = co_await client.opendir(folder);
  if (!handle) co_return false;
  const auto age = temps->quiet_age();
  std::vector<std::string> stale;
  bool complete = false, kept = false;
  // The listing stops at EOF or any error, after kMaxEmptyReads empty replies, or once
  // kMaxListedEntries entries are seen; only EOF marks it complete, so a stop at a cap leaves the
  // folder to a later sweep.
  for (int empty = 0, seen = 0; empty < sftp::kMaxEmptyReads && seen < static_cast<int>(sftp::kMaxListedEntries);) {
    auto names = co_await client.readdir(*handle);
    if (!names) {
      complete = names.error().is_status(sftp::fx::kEof);
      break;
    }
    if (names->empty()) ++empty;
    for (const auto& entry : *names) {
      ++seen;
      if (!is_leftover_name(entry.name, kUploadTempPrefix) || !is_regular(entry.attrs)) continue;
      // Held: a copy of ours is writing it, or about to publish it.
      if (temps->held(entry.name) || !entry.attrs.mtime ||
          !unchanged_for(static_cast<std::int64_t>(*entry.attrs.mtime), age)) {
        // A kept file means the folder still holds something of ours, so the sweep cannot answer
        // true.
        kept = true;
        continue;
      }
      // An entry whose path cannot be joined is dropped without being removed or kept.
      if (auto path = sftp::join_remote(folder, entry.name)) stale.push_back(std::move(*path));
    }
  }
  (void)co_await client.close(*handle);
  bool removed_all = true;
  for (const auto& path : stale) {
    // Removal runs after the listing handle is closed; a file already gone (kNoSuchFile) counts as
    // removed.
    auto removed = co_await client.remove(path);
    if (!removed && !removed.error().is_status(sftp::fx::kNoSuchFile)) removed_all = false;
  }
  co_return complete && !kept && removed_all;
}

net::awaitable<void> sweep_left_behind(std::shared_ptr<sftp::SftpBrowser> browser, std::shared_ptr<UploadTemps> temps) {
  const std::string connection = browser->connection();
  for (const auto& folder : temps->left_behind_in(connection)) {
    // Only folders whose sweep answered true are forgotten; the rest stay for a later session.
    if (co_await sweep_upload_leftovers(browser, temps, folder)) temps->cleared(connection, folder);
  }
}

void remove_local_leftovers(int folder_fd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and folder_fd stays open for the caller.
  const int fd = ::dup(folder_fd);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_leftover_name(entry->d_name, kDownloadTempPrefix)) continue;
    struct stat st {};
    // Not following links, only regular files pass; symbolic links and other types are skipped.
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!unchanged_for(st.st_mtim.tv_sec, kLocalLeftoverAge)) continue;
    (void)::unlinkat(folder_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace ssh::transfer
