/*
 * Turns one local folder into JSON-ready pages. list_directory resolves the path, opens it by
 * descriptor, stats each entry without following links, sorts everything and cuts out one page at
 * the given offset. Every call reads the folder again, so an offset only means the same position
 * while the contents are unchanged, and an offset past the end is reported as StaleCursor.
 * resolve_local_path turns the pane's path text into a path before listing.
 */
#include "ssh/local/local_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/unistr.h>
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "util/c_handle.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace ssh::local {
namespace {

namespace fs = std::filesystem;

struct Kept {
  LocalEntry entry;
  std::string folded;  // the name's Unicode lower-case form
};

// Used only as a sort key; the name shown to the user keeps its original case.
std::string lower(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toLower().toUTF8String(out);
  return out;
}

const char* kind_text(LocalEntryKind kind) {
  switch (kind) {
    case LocalEntryKind::kFile:
      return "file";
    case LocalEntryKind::kDirectory:
      return "directory";
    case LocalEntryKind::kSymlink:
      return "symlink";
    case LocalEntryKind::kOther:
      return "other";
  }
  return "other";
}

}  // namespace

util::Json LocalEntry::to_json() const {
  util::Json out = util::Json::object();
  out["name"] = name;
  out["kind"] = kind_text(kind);
  out["size"] = size ? util::Json(*size) : util::Json(nullptr);
  out["modified_at"] = modified_at ? util::Json(*modified_at) : util::Json(nullptr);
  return out;
}

util::Json LocalDirectoryPage::to_json() const {
  util::Json out = util::Json::object();
  out["canonical_path"] = canonical_path;
  util::Json list = util::Json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  out["entries"] = std::move(list);
  out["next_cursor"] = next_cursor ? util::Json(*next_cursor) : util::Json(nullptr);
  out["capped"] = capped;
  return out;
}

LocalResult<fs::path> download_directory(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return util::err(LocalError::Io);
  const bool directory = fs::is_directory(canonical, ec);
  if (ec) return util::err(LocalError::Io);
  if (!directory) return util::err(LocalError::NotDirectory);
  return canonical;
}

LocalResult<LocalDirectoryPage> list_directory(const fs::path& path, std::optional<std::uint64_t> offset) {
  auto canonical = download_directory(path);
  if (!canonical) return util::err(canonical.error());
  // O_DIRECTORY makes the open fail if the path stopped being a folder after the check above.
  const int fd = ::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::err(LocalError::Io);
  std::unique_ptr<DIR, util::CFree<&::closedir>> dir(::fdopendir(fd));
  // fdopendir took no ownership on failure, so the descriptor is closed here; on success closedir
  // closes it.
  if (!dir) {
    ::close(fd);
    return util::err(LocalError::Io);
  }

  std::vector<Kept> kept;
  bool capped = false;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return util::err(LocalError::Io);
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // Names that are not valid UTF-8 are skipped silently and do not count toward the cap.
    if (!util::is_valid_utf8(name)) continue;
    // The cap is checked before adding: with 10000 entries kept, the next valid entry sets capped
    // and stops the read, so which entries are kept depends on readdir order.
    if (kept.size() >= kMaxLocalEntries) {
      capped = true;
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished or cannot be examined after readdir is skipped instead of failing
      // the whole listing.
      if (errno == ENOENT || errno == EACCES || errno == EPERM) continue;
      return util::err(LocalError::Io);
    }
    LocalEntry entry;
    entry.name = name;
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        entry.kind = LocalEntryKind::kDirectory;
        break;
      case S_IFLNK:
        entry.kind = LocalEntryKind::kSymlink;
        break;
      case S_IFREG:
        entry.kind = LocalEntryKind::kFile;
        entry.size = static_cast<std::uint64_t>(st.st_size);
        break;
      default:
        entry.kind = LocalEntryKind::kOther;
    }
    // Whole seconds plus nanoseconds of the modification time, converted to the system clock's
    // resolution before formatting.
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    entry.modified_at = util::rfc3339(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
    kept.push_back(Kept{std::move(entry), lower(name)});
  }

  // Folders come first, then the lower-case name, with the raw name breaking ties; for the folder
  // "z" and the files "b", "A", "a" the order is z, A, a, b, since "A" sorts before "a" in bytes.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    const bool a_dir = a.entry.kind == LocalEntryKind::kDirectory, b_dir = b.entry.kind == LocalEntryKind::kDirectory;
    if (a_dir != b_dir) return a_dir;
    if (a.folded != b.folded) return a.folded < b.folded;  // byte order of UTF-8
    return a.entry.name < b.entry.name;
  });

  const std::uint64_t start = offset.value_or(0);
  // An offset equal to the entry count is allowed and gives an empty page; anything beyond it is
  // StaleCursor.
  if (start > kMaxLocalEntries || start > kept.size()) return util::err(LocalError::StaleCursor);
  LocalDirectoryPage page;
  page.canonical_path = util::lossy_utf8(canonical->string());
  const std::uint64_t end = std::min<std::uint64_t>(start + kLocalPageEntries, kept.size());
  for (std::uint64_t i = start; i < end; ++i) page.entries.push_back(std::move(kept[i].entry));
  // With 450 entries, offset 0 returns 0..199 with cursor 200, while offset 400 returns 400..449
  // and no cursor because 600 is not below 450.
  if (start + kLocalPageEntries < kept.size()) page.next_cursor = start + kLocalPageEntries;
  page.capped = capped;
  return page;
}

std::optional<fs::path> resolve_local_path(const std::optional<std::string>& path,
                                           const std::optional<fs::path>& home) {
  if (!path || path->empty() || *path == "~") return home;
  // Only "~/" or "~\" followed by more text is joined below home; "~user" is not expanded and is
  // used as a literal path.
  if (path->size() > 2 && (*path)[0] == '~' && ((*path)[1] == '/' || (*path)[1] == '\\')) {
    if (!home) return std::nullopt;
    return *home / path->substr(2);
  }
  return fs::path(*path);
}

}  // namespace ssh::local
