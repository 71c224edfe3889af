/*
 * Keeps four sets of normalised paths under one mutex: file grants, folder grants, exclusions and
 * save-dialog answers not yet taken. Grants and exclusions are stored as written and, when the
 * disk can resolve them, with links resolved too. is_allowed requires both forms of the asked path
 * to be covered. Resolving asks the disk, so each method does it before taking the lock. A path
 * that fails normalise is refused by each query and ignored by forget.
 */
#include "platform/fs_scope.hpp"

#include <optional>

namespace platform {
namespace fs = std::filesystem;

namespace {

// The path with the links of its existing part resolved; nullopt when that fails (a
// loop, a component that is not a folder, no permission).
std::optional<fs::path> resolved(const fs::path& norm) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(norm, ec);
  if (ec) return std::nullopt;
  // Normalised again so the resolved path is compared in the same form as the stored ones; a
  // result that fails this counts as unresolved.
  auto again = FsScope::normalise(out);
  if (!again) return std::nullopt;
  return *again;
}

}  // namespace

util::Result<fs::path> FsScope::normalise(const fs::path& path) {
  if (!path.is_absolute()) return util::err("path is not absolute: " + path.string());
  for (const auto& part : path) {
    if (part == "..") return util::err("path contains a parent-directory component: " + path.string());
  }
  fs::path out = path.lexically_normal();
  // Example: /a/b/ stays /a/b/ after lexically_normal, with an empty filename, so its parent /a/b
  // is taken; the root / also has no filename but is kept as it is.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

util::Status FsScope::allow(const fs::path& path, bool recursive) {
  auto norm = normalise(path);
  if (!norm) return util::err(norm.error());
  auto real = resolved(*norm);
  std::lock_guard lock(mu_);
  auto& set = recursive ? folders_ : files_;
  set.insert(*norm);
  // When resolution fails, the grant holds only the written name, and is_allowed keeps refusing
  // the path until it resolves.
  if (real) set.insert(*real);
  return {};
}

util::Status FsScope::allow_folder_as_named(const fs::path& folder) {
  auto norm = normalise(folder);
  if (!norm) return util::err(norm.error());
  std::lock_guard lock(mu_);
  folders_.insert(*norm);
  return {};
}

util::Status FsScope::allow_saved(const fs::path& path) {
  if (auto ok = allow(path, false); !ok) return ok;
  // Cannot fail here, since allow has just normalised the same path.
  auto norm = normalise(path);
  std::lock_guard lock(mu_);
  saved_.insert(*norm);
  return {};
}

bool FsScope::take_saved(const fs::path& path) {
  auto norm = normalise(path);
  if (!norm) return false;
  std::lock_guard lock(mu_);
  return saved_.erase(*norm) == 1;
}

void FsScope::forget(const fs::path& path) {
  auto norm = normalise(path);
  if (!norm) return;
  auto real = resolved(*norm);
  std::lock_guard lock(mu_);
  // Erases from both grant sets, so either kind of grant is undone; exclusions and saved answers
  // stay.
  for (auto* set : {&files_, &folders_}) {
    set->erase(*norm);
    if (real) set->erase(*real);
  }
}

util::Status FsScope::exclude(const fs::path& path) {
  auto norm = normalise(path);
  if (!norm) return util::err(norm.error());
  auto real = resolved(*norm);
  std::lock_guard lock(mu_);
  excluded_.insert(*norm);
  if (real) excluded_.insert(*real);
  return {};
}

bool FsScope::covered(const fs::path& norm) const {
  // An exclusion beats any grant, but only for that exact path, not for paths below it.
  if (excluded_.count(norm)) return false;
  if (files_.count(norm)) return true;
  // Walk up the parents: a folder grant covers everything below it.
  for (fs::path p = norm;; p = p.parent_path()) {
    if (folders_.count(p)) return true;
    // Example: /a/b/c checks /a/b/c, /a/b, /a, then /, where the loop stops because / is its own
    // root path.
    if (p == p.root_path()) return false;
  }
}

bool FsScope::is_allowed(const fs::path& path) const {
  auto norm = normalise(path);
  if (!norm) return false;
  // Resolved outside the lock: it asks the disk.
  auto real = resolved(*norm);
  if (!real) return false;
  std::lock_guard lock(mu_);
  // Both forms must pass, exclusions included: a link in a granted folder that leads outside fails
  // on its resolved form.
  return covered(*norm) && covered(*real);
}

}  // namespace platform
