#include "platform/fs_scope.hpp"

namespace platform {
namespace fs = std::filesystem;

util::Result<fs::path> FsScope::normalise(const fs::path& path) {
  if (!path.is_absolute()) return util::err("path is not absolute: " + path.string());
  for (const auto& part : path) {
    if (part == "..") return util::err("path contains a parent-directory component: " + path.string());
  }
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

util::Status FsScope::allow(const fs::path& path, bool recursive) {
  auto norm = normalise(path);
  if (!norm) return util::err(norm.error());
  std::lock_guard lock(mu_);
  (recursive ? folders_ : files_).insert(*norm);
  return {};
}

void FsScope::forget(const fs::path& path) {
  auto norm = normalise(path);
  if (!norm) return;
  std::lock_guard lock(mu_);
  files_.erase(*norm);
  folders_.erase(*norm);
}

bool FsScope::is_allowed(const fs::path& path) const {
  auto norm = normalise(path);
  if (!norm) return false;
  std::lock_guard lock(mu_);
  if (files_.count(*norm)) return true;
  // Walk up the parents: a folder grant covers everything below it.
  for (fs::path p = *norm;; p = p.parent_path()) {
    if (folders_.count(p)) return true;
    if (p == p.root_path()) return false;
  }
}

}  // namespace platform
