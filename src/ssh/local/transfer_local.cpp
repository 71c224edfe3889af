/*
 * Local side of transfers. validate_name and upload_paths check the names a user picked in one
 * folder; plan_uploads expands them into a flat job list by walking folders depth first with an
 * explicit stack, bounded by tree entry and depth limits. validate_upload_source checks a path and
 * each of its ancestors again, and ensure_download_directory creates a download folder one
 * component at a time while watching a cancel flag. Entries are classified with lstat, so a
 * symbolic link is never taken for its target.
 */
#include "ssh/local/transfer_local.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <memory>

#include "ssh/sftp/remote_path.hpp"
#include "util/utf8.hpp"

namespace ssh::local {
namespace {

namespace fs = std::filesystem;
using transfer::fail;
using TK = transfer::TransferErrorKind;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The entry names of a folder in listing order, without "." and ".."; nullopt when it
// cannot be opened or read.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  Dir dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

bool validate_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 is what makes the embedded NUL count, alongside the forward slash and
  // backslash.
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
  // A last check that the name is exactly one path component.
  return fs::path(name).filename() == fs::path(name);
}

LocalResult<std::vector<fs::path>> upload_paths(const std::string& folder, const std::vector<std::string>& names) {
  // An empty selection is refused with the same BatchLimit error as an oversized one.
  if (names.empty() || names.size() > transfer::kMaxBatchJobs) return util::err(LocalError::BatchLimit);
  auto base = download_directory(folder);
  if (!base) return util::err(base.error());
  std::vector<fs::path> paths;
  for (const auto& name : names) {
    if (!validate_name(name)) return util::err(LocalError::InvalidName);
    auto path = *base / name;
    struct stat st {};
    // lstat makes a symbolic link count as NotRegular rather than as whatever it points to.
    if (::lstat(path.c_str(), &st) != 0) return util::err(LocalError::Io);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return util::err(LocalError::NotRegular);
    paths.push_back(std::move(path));
  }
  return paths;
}

transfer::TransferResult<std::vector<transfer::TransferJob>> plan_uploads(const std::vector<fs::path>& paths,
                                                                          const std::string& remote_folder) {
  struct Item {
    fs::path local;
    std::string remote;
    int depth;
  };
  std::vector<Item> stack;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(TK::LocalIo);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(TK::UnsupportedLocalType);
    std::error_code ec;
    // canonical resolves links in the parent folders; its file name becomes the remote name.
    auto canonical = fs::canonical(path, ec);
    if (ec) return fail(TK::LocalIo);
    const std::string name = canonical.filename().string();
    if (name.empty() || !util::is_valid_utf8(name) || !sftp::validate_remote_name(name)) {
      return fail(TK::InvalidName);
    }
    auto remote = sftp::join_remote(remote_folder, name);
    if (!remote) return fail(TK::InvalidName);
    stack.push_back(Item{std::move(canonical), std::move(*remote), 0});
  }

  std::vector<transfer::TransferJob> jobs;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // Top-level items have depth 0; both limits are checked as each item is taken off the stack.
    if (jobs.size() >= transfer::kMaxTreeEntries || item.depth > transfer::kMaxTreeDepth) {
      return fail(TK::TreeLimit);
    }
    struct stat st {};
    if (::lstat(item.local.c_str(), &st) != 0) return fail(TK::LocalIo);
    bool folder = false;
    if (S_ISDIR(st.st_mode)) {
      folder = true;
      auto names = list_names(item.local);
      if (!names) return fail(TK::LocalIo);
      for (const auto& name : *names) {
        // Queued items are counted together with emitted jobs, so the stack cannot grow past the
        // entry cap between checks.
        if (jobs.size() + stack.size() >= transfer::kMaxTreeEntries) return fail(TK::TreeLimit);
        if (!util::is_valid_utf8(name)) return fail(TK::InvalidName);
        auto remote = sftp::join_remote(item.remote, name);
        if (!remote) return fail(TK::InvalidName);
        // A folder's job is emitted when it is popped and its children are pushed after that, so
        // every folder's job comes before the jobs of its contents.
        stack.push_back(Item{item.local / name, std::move(*remote), item.depth + 1});
      }
    } else if (!S_ISREG(st.st_mode)) {
      return fail(TK::UnsupportedLocalType);
    }
    transfer::TransferJob job;
    job.source = item.local.string();
    job.target = item.remote;
    job.local_path = item.local;
    job.direction = transfer::TransferDirection::kUpload;
    job.is_directory = folder;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

transfer::TransferResult<> validate_upload_source(const fs::path& path, bool is_directory) {
  fs::path at = path;
  bool first = true;
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return fail(TK::LocalIo);
    // The path itself must be a file or a folder as planned, and every ancestor must be a folder,
    // so a link anywhere in the chain fails.
    const bool want_folder = !first || is_directory;
    if (want_folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return fail(TK::UnsupportedLocalType);
    // For "/a/b/f" the checks cover f, /a/b, /a and /, then stop because the parent of "/" is "/"
    // itself.
    if (!at.has_relative_path() || at.parent_path() == at) break;
    at = at.parent_path();
    first = false;
  }
  return {};
}

transfer::TransferResult<> ensure_download_directory(const fs::path& path,
                                                     const platform::Watch<bool>::Receiver& cancel) {
  if (!path.is_absolute()) return fail(TK::InvalidName);
  fs::path prefix;
  // The normal form removes "." and ".." parts first, so "/a/./b" creates only /a and /a/b.
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    prefix /= part;
    if (cancel.get()) return fail(TK::Cancelled);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(TK::InvalidLocalDirectoryTarget);
      continue;
    }
    // Only a missing component is created; any other lstat failure is LocalIo.
    if (errno != ENOENT) return fail(TK::LocalIo);
    // EEXIST is tolerated when the folder appears between the check and mkdir; the lstat that
    // follows still confirms it is a real folder.
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return fail(TK::LocalIo);
    if (::lstat(prefix.c_str(), &st) != 0) return fail(TK::LocalIo);
    if (!S_ISDIR(st.st_mode)) return fail(TK::InvalidLocalDirectoryTarget);
  }
  // A cancel that arrives after the last component is still reported.
  if (cancel.get()) return fail(TK::Cancelled);
  return {};
}

}  // namespace ssh::local
