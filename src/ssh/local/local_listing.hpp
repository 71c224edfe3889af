#pragma once
// The local pane's listing: one folder read whole (at most 10000 entries), folders
// first, then by lower-case name, handed out 200 at a time from a numeric offset.
// Nothing is kept between pages. Blocking: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ssh/local/local_error.hpp"
#include "util/json.hpp"

namespace ssh::local {

inline constexpr std::size_t kLocalPageEntries = 200;
inline constexpr std::size_t kMaxLocalEntries = 10000;

enum class LocalEntryKind { kFile, kDirectory, kSymlink, kOther };

struct LocalEntry {
  std::string name;
  LocalEntryKind kind = LocalEntryKind::kOther;
  std::optional<std::uint64_t> size;  // regular files only
  std::optional<std::string> modified_at;
  util::Json to_json() const;
};

struct LocalDirectoryPage {
  std::string canonical_path;
  std::vector<LocalEntry> entries;
  std::optional<std::uint64_t> next_cursor;
  bool capped = false;
  util::Json to_json() const;
};

// The folder with every link resolved; Io when that fails, NotDirectory when it is
// not a folder.
LocalResult<std::filesystem::path> download_directory(const std::filesystem::path& path);

LocalResult<LocalDirectoryPage> list_directory(const std::filesystem::path& path, std::optional<std::uint64_t> offset);

// The pane's path rule: empty or none is home, "~" is home, "~/x" (or "~\x") is below
// it, anything else as given. nullopt when home is needed and unknown.
std::optional<std::filesystem::path> resolve_local_path(const std::optional<std::string>& path,
                                                        const std::optional<std::filesystem::path>& home);

}  // namespace ssh::local
