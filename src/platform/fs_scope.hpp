#pragma once
// The file-system scope: which paths the interface may have the native side touch on
// its behalf. An in-memory allow set; paths are compared in lexical normal form and any
// ".." component is refused outright, so no spelling of a path can climb out of an
// allowed folder. A path must also be allowed once its symbolic links are resolved, so a
// link placed inside an allowed folder cannot lead to a file outside it. Thread-safe.

#include <filesystem>
#include <mutex>
#include <set>

#include "util/result.hpp"

namespace platform {

class FsScope {
 public:
  // Allows one file, or a folder with everything below it when `recursive`. The path is
  // granted both as written and with its links resolved, so that a picked link stays
  // usable through either name.
  util::Status allow(const std::filesystem::path& path, bool recursive);
  // Allows a folder with everything below it by the name given only, never by where a
  // link at that place leads: a link put there later admits nothing, since a path must
  // also be allowed once resolved. The caller passes each name the folder is reached by.
  util::Status allow_folder_as_named(const std::filesystem::path& folder);
  void forget(const std::filesystem::path& path);
  // Keeps one file out of the scope whatever folder grant covers it (the application's
  // own list inside a granted folder), by either name when it is reached through links.
  util::Status exclude(const std::filesystem::path& path);
  bool is_allowed(const std::filesystem::path& path) const;

  // A path a save dialog answered: allowed as one file, and remembered as an answer
  // that one command writing only where the user chose (the CA export) may take.
  util::Status allow_saved(const std::filesystem::path& path);
  // True once for a path that allow_saved admitted (compared in normal form); the
  // answer is used up, the file stays allowed.
  bool take_saved(const std::filesystem::path& path);

  // Absolute, without "." and repeated separators, without a trailing separator; an
  // error for a relative path or one with a ".." component.
  static util::Result<std::filesystem::path> normalise(const std::filesystem::path& path);

 private:
  bool covered(const std::filesystem::path& norm) const;  // mu_ held

  mutable std::mutex mu_;
  std::set<std::filesystem::path> files_;    // Guarded by mu_.
  std::set<std::filesystem::path> folders_;  // Guarded by mu_.
  std::set<std::filesystem::path> excluded_;  // Guarded by mu_.
  std::set<std::filesystem::path> saved_;    // Guarded by mu_. Save-dialog answers not yet taken.
};

}  // namespace platform
