/*
 * Backs a remote file browser with an SftpClient, sending every request on the browse lane.
 * Listing resolves a path and opens the directory, then hands out pages through a single cursor
 * held under a lock. That cursor keeps the handle, the names read but not yet shown and the
 * running counts. Creating and renaming first check that the target is absent. Deleting walks the
 * whole tree before it removes anything, then removes from the bottom up.
 */
#include "ssh/sftp/browser.hpp"

#include <chrono>
#include <set>
#include <utility>

#include "ssh/sftp/remote_path.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace ssh::sftp {
namespace {

// "." and ".." are dropped from listings and from the delete walk, so they are never shown or
// descended into.
bool is_dot(const std::string& name) { return name == "." || name == ".."; }

RemoteEntry to_entry(const NameEntry& n) {
  RemoteEntry e;
  e.name = n.name;
  e.kind = kind_of(n.attrs);
  e.size = n.attrs.size;
  // Without an mtime, `modified_at` stays empty and is serialized as null; with one, the seconds
  // since the epoch become RFC 3339 text.
  if (n.attrs.mtime) {
    e.modified_at = util::rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(*n.attrs.mtime)));
  }
  return e;
}

}  // namespace

const char* to_string(RemoteKind kind) {
  switch (kind) {
    case RemoteKind::kFile:
      return "file";
    case RemoteKind::kDirectory:
      return "directory";
    case RemoteKind::kSymlink:
      return "symlink";
    case RemoteKind::kOther:
      return "other";
  }
  return "other";
}

RemoteKind kind_of(const Attrs& attrs) {
  // Without permissions the type cannot be told, so the entry is kOther.
  if (!attrs.permissions) return RemoteKind::kOther;
  // Only the file-type bits of the mode decide the kind; any type other than link, file or
  // directory counts as kOther.
  switch (*attrs.permissions & kFileTypeMask) {
    case kTypeLink:
      return RemoteKind::kSymlink;
    case kTypeFile:
      return RemoteKind::kFile;
    case kTypeDirectory:
      return RemoteKind::kDirectory;
    default:
      return RemoteKind::kOther;
  }
}

util::Json RemoteEntry::to_json() const {
  util::Json out = util::Json::object();
  out["name"] = name;
  out["kind"] = to_string(kind);
  out["size"] = size ? util::Json(*size) : util::Json(nullptr);
  out["modified_at"] = modified_at ? util::Json(*modified_at) : util::Json(nullptr);
  return out;
}

util::Json DirectoryPage::to_json() const {
  util::Json out = util::Json::object();
  out["canonical_path"] = canonical_path;
  util::Json list = util::Json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  out["entries"] = std::move(list);
  out["next_cursor"] = next_cursor ? util::Json(next_cursor->to_string()) : util::Json(nullptr);
  out["capped"] = capped;
  out["skipped"] = skipped;
  return out;
}

SftpError delete_error(const RequestFailure& failure) {
  // Only a permission-denied status is kept apart; every other failure status becomes
  // OperationFailed.
  return failure.is_status(fx::kPermissionDenied) ? SftpError::DeletePermission : SftpError::OperationFailed;
}

SftpBrowser::SftpBrowser(std::shared_ptr<SftpClient> client) : client_(std::move(client)) {
  const auto extensions = client_->extensions();
  auto it = extensions.find(std::string(kPosixRename));
  // POSIX rename counts as available only when the server lists the extension with the value "1";
  // any other value counts as absent.
  posix_rename_ = it != extensions.end() && it->second == "1";
}

void SftpBrowser::close_cursor(std::optional<DirectoryCursor>& slot) {
  // The slot is emptied first, so a second call does nothing; the close is sent without waiting
  // for its answer.
  auto cursor = std::exchange(slot, std::nullopt);
  if (!cursor) return;
  Writer w;
  w.str(cursor->handle);
  client_->send_ignored(fxp::kClose, std::move(w.data()));
}

net::awaitable<void> SftpBrowser::close() {
  // A page request in flight holds the slot until its answer, which needs the
  // driver that is closing us: shutting down ends that request, and the server drops
  // the handle with the channel.
  if (auto slot = cursor_.try_lock()) close_cursor(**slot);
  client_->shut_down();
  co_return;
}

net::awaitable<SftpResult<std::string>> SftpBrowser::resolve_listing_path(const std::string& path) {
  // Both forms mean the server's starting directory, which the server resolves from ".".
  if (path == "." || path == "~") co_return std::string(".");
  // For "~/x" the server's realpath of "." is normalized and x is appended; a home of "/home/u"
  // and the path "~/logs" give normalize("/home/u/logs").
  if (path.starts_with("~/")) {
    if (path.size() > kMaxPathBytes || has_control_character(path)) co_return util::err(SftpError::InvalidPath);
    auto home = co_await client_->realpath(".", Lane::kBrowse);
    if (!home || home->empty()) co_return util::err(SftpError::ReadFailed);
    auto base = normalize_remote_path(home->front().name);
    if (!base) co_return util::err(SftpError::InvalidPath);
    co_return normalize_remote_path(*base + "/" + path.substr(2));
  }
  co_return normalize_remote_path(path);
}

net::awaitable<SftpResult<DirectoryPage>> SftpBrowser::list_directory(std::string path,
                                                                      std::optional<util::Uuid> cursor) {
  auto requested = co_await resolve_listing_path(path);
  if (!requested) co_return util::err(requested.error());

  // The lock is held for the whole call, so only one listing reads or replaces the cursor at a
  // time.
  auto slot = co_await cursor_.lock();
  if (cursor) {
    // A continuation must name the live cursor's id and the same canonical path; no cursor, or any
    // mismatch, yields StaleCursor.
    if (!*slot || (*slot)->id != *cursor || (*slot)->canonical_path != *requested) {
      co_return util::err(SftpError::StaleCursor);
    }
    co_return co_await fill_page(*slot);
  }

  // Starting a new listing closes the previous handle and waits for the reply; if the close fails,
  // ReadFailed is returned and the slot stays empty.
  if (auto previous = std::exchange(*slot, std::nullopt)) {
    auto closed = co_await client_->close(previous->handle, Lane::kBrowse);
    if (!closed) co_return util::err(SftpError::ReadFailed);
  }
  auto names = co_await client_->realpath(*requested, Lane::kBrowse);
  if (!names || names->empty()) co_return util::err(SftpError::ReadFailed);
  auto canonical = normalize_remote_path(names->front().name);
  if (!canonical) co_return util::err(SftpError::InvalidPath);
  auto handle = co_await client_->opendir(*canonical, Lane::kBrowse);
  if (!handle) co_return util::err(SftpError::ReadFailed);
  *slot = DirectoryCursor{*canonical, std::move(*handle), {}, util::Uuid::v4(), 0, false};
  co_return co_await fill_page(*slot);
}

net::awaitable<SftpResult<DirectoryPage>> SftpBrowser::fill_page(std::optional<DirectoryCursor>& slot) {
  DirectoryCursor& c = *slot;
  DirectoryPage page;
  page.entries.reserve(kPageEntries);
  // This counts readdir replies in a row that hold no names; once more than kMaxEmptyReads arrive,
  // the reply is treated as a failure, so the loop cannot spin forever on empty replies.
  int empty_reads = 0;
  while (c.delivered < kMaxListedEntries && page.entries.size() < kPageEntries) {
    if (c.buffer.empty()) {
      if (c.end_of_directory) break;
      auto names = co_await client_->readdir(c.handle, Lane::kBrowse);
      // EOF only sets the flag; the loop goes on and breaks above once the buffer is drained.
      if (!names && names.error().is_status(fx::kEof)) {
        c.end_of_directory = true;
        continue;
      }
      if (names && names->empty() && ++empty_reads > kMaxEmptyReads) names = util::err(RequestFailure{});
      if (!names) {
        close_cursor(slot);
        co_return util::err(SftpError::ReadFailed);
      }
      if (!names->empty()) empty_reads = 0;
      for (auto& n : *names) c.buffer.push_back(std::move(n));
      continue;
    }
    // Names are taken from the buffer one at a time, so those left over when a page fills stay for
    // the next call.
    NameEntry next = std::move(c.buffer.front());
    c.buffer.pop_front();
    if (is_dot(next.name)) continue;
    // A name that is not UTF-8 is counted as skipped and the listing goes on, whereas a name that
    // fails validate_remote_name closes the cursor and fails the whole listing.
    if (!util::is_valid_utf8(next.name)) {
      ++c.skipped;
      continue;
    }
    if (!validate_remote_name(next.name)) {
      close_cursor(slot);
      co_return util::err(SftpError::InvalidName);
    }
    page.entries.push_back(to_entry(next));
    ++c.delivered;
  }
  page.canonical_path = c.canonical_path;
  page.skipped = c.skipped;
  page.capped = c.delivered >= kMaxListedEntries;
  // A page that empties the buffer before EOF has been seen still gets a next cursor; the
  // following call then finds EOF and may return an empty, finished page.
  const bool finished = page.capped || (c.end_of_directory && c.buffer.empty());
  if (finished) {
    close_cursor(slot);
  } else {
    page.next_cursor = c.id;
  }
  co_return page;
}

net::awaitable<SftpResult<>> SftpBrowser::ensure_absent(std::string path) {
  auto attrs = co_await client_->lstat(std::move(path), Lane::kBrowse);
  // lstat does not follow links, so even a dangling symlink counts as an existing entry; only a
  // no-such-file status counts as absent.
  if (attrs) co_return util::err(SftpError::Conflict);
  if (attrs.error().is_status(fx::kNoSuchFile)) co_return SftpResult<>{};
  co_return util::err(SftpError::OperationFailed);
}

net::awaitable<SftpResult<>> SftpBrowser::make_directory(std::string parent, std::string name) {
  auto path = join_remote(parent, name);
  if (!path) co_return util::err(path.error());
  auto absent = co_await ensure_absent(*path);
  if (!absent) co_return absent;
  auto made = co_await client_->mkdir(*path, {}, Lane::kBrowse);
  if (!made) co_return util::err(SftpError::OperationFailed);
  co_return SftpResult<>{};
}

net::awaitable<SftpResult<>> SftpBrowser::rename(std::string parent, std::string old_name, std::string new_name) {
  auto source = join_remote(parent, old_name);
  if (!source) co_return util::err(source.error());
  auto target = join_remote(parent, new_name);
  if (!target) co_return util::err(target.error());
  auto absent = co_await ensure_absent(*target);
  if (!absent) co_return absent;
  auto renamed = co_await client_->rename(*source, *target, Lane::kBrowse);
  if (!renamed) co_return util::err(SftpError::OperationFailed);
  co_return SftpResult<>{};
}

net::awaitable<SftpResult<>> SftpBrowser::remove_confirmed(std::string target, bool recursive) {
  struct Item {
    std::string path;
    bool directory;
  };
  // This is a depth-first stack of paths, each with its depth below the target, which starts at
  // depth 0.
  std::vector<std::pair<std::string, std::size_t>> pending{{target, 0}};
  std::set<std::string> visited;
  std::vector<Item> plan;

  // Walk: nothing is deleted until the whole tree is known and within the limits.
  while (!pending.empty()) {
    auto [path, depth] = std::move(pending.back());
    pending.pop_back();
    // The limits are checked before each path is examined, so a tree that is too deep or too large
    // fails before anything is deleted.
    if (depth > kMaxDeleteDepth || plan.size() >= kMaxDeleteItems) co_return util::err(SftpError::DeleteLimit);
    auto attrs = co_await client_->lstat(path, Lane::kBrowse);
    if (!attrs) co_return util::err(delete_error(attrs.error()));
    // lstat reports a symlink to a directory as a non-directory, so the link itself is removed and
    // its target is never walked.
    const bool directory = attrs->is_directory_bit();
    if (directory) {
      // Directories are recorded so that the delete pass can check that they are still
      // directories.
      visited.insert(path);
      auto handle = co_await client_->opendir(path, Lane::kBrowse);
      if (!handle) co_return util::err(delete_error(handle.error()));
      std::optional<SftpError> failed;
      for (;;) {
        auto names = co_await client_->readdir(*handle, Lane::kBrowse);
        if (!names && names.error().is_status(fx::kEof)) break;
        if (!names) {
          failed = delete_error(names.error());
          break;
        }
        // An empty reply without EOF counts as a read failure rather than an end.
        if (names->empty()) {
          failed = SftpError::ReadFailed;
          break;
        }
        for (const auto& entry : *names) {
          if (is_dot(entry.name)) continue;
          // Without `recursive`, any real entry makes the target non-empty, but an empty directory
          // can still be removed.
          if (!recursive) {
            failed = SftpError::DirectoryNotEmpty;
            break;
          }
          // The check counts the planned and pending paths, plus the directory being read and the
          // new child, against kMaxDeleteItems.
          if (plan.size() + pending.size() > kMaxDeleteItems - 2) {
            failed = SftpError::DeleteLimit;
            break;
          }
          auto child = join_remote(path, entry.name);
          if (!child) {
            failed = child.error();
            break;
          }
          pending.emplace_back(std::move(*child), depth + 1);
        }
        if (failed) break;
      }
      // The handle is closed even after a failed read, and the read failure is then reported ahead
      // of any close failure.
      auto closed = co_await client_->close(*handle, Lane::kBrowse);
      if (failed) co_return util::err(*failed);
      if (!closed) co_return util::err(delete_error(closed.error()));
    }
    // A directory enters the plan before any of its descendants, which are popped later, so
    // walking the plan in reverse deletes children before their parents.
    plan.push_back(Item{std::move(path), directory});
  }

  // Delete, deepest first, re-checking the folders above each entry.
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    // The check climbs from the entry toward the target, cutting at the last '/' each time: with
    // target "/a" and entry "/a/b/c", it checks "/a/b/c", "/a/b" and "/a", but only those that
    // were recorded as directories.
    std::string chain = it->path;
    for (;;) {
      if (visited.count(chain) != 0) {
        auto attrs = co_await client_->lstat(chain, Lane::kBrowse);
        if (!attrs) co_return util::err(delete_error(attrs.error()));
        if (!attrs->is_directory_bit()) co_return util::err(SftpError::DeleteChanged);
      }
      if (chain.size() <= target.size()) break;
      chain.resize(chain.rfind('/'));
    }
    auto attrs = co_await client_->lstat(it->path, Lane::kBrowse);
    if (!attrs) co_return util::err(delete_error(attrs.error()));
    // If an entry changed kind since the walk, the run stops with DeleteChanged, and the deletes
    // already done remain.
    if (attrs->is_directory_bit() != it->directory) co_return util::err(SftpError::DeleteChanged);
    Answer<> deleted;
    if (it->directory) {
      deleted = co_await client_->rmdir(it->path, Lane::kBrowse);
    } else {
      deleted = co_await client_->remove(it->path, Lane::kBrowse);
    }
    if (!deleted) co_return util::err(delete_error(deleted.error()));
  }
  co_return SftpResult<>{};
}

}  // namespace ssh::sftp
