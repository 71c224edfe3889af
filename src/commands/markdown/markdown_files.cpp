#include "commands/markdown/markdown_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "commands/atomic_write.hpp"
#include "commands/markdown/markdown_move_journal.hpp"
#include "commands/markdown/markdown_paths.hpp"

namespace commands {
namespace fs = std::filesystem;

util::Status remember_markdown_open_file(platform::Shell& shell, const std::string& path) {
  if (!valid_markdown_open_path(path) || !regular_file_at(path) || !shell.fs_scope().is_allowed(path)) {
    return util::err(std::string(kPickThroughDialogText));
  }
  auto dir = markdown_drafts_dir(shell);
  if (!dir) return util::err(dir.error());
  auto list = read_markdown_open_paths(*dir / kOpenFilesName);
  if (!list) return util::err(list.error());
  std::erase(*list, path);
  list->insert(list->begin(), path);
  if (list->size() > kMaxOpenFiles) list->resize(kMaxOpenFiles);
  if (auto ok = write_markdown_open_paths(*dir / kOpenFilesName, *list); !ok) return ok;
  // Its image folder becomes readable with it.
  return admit_document(shell, path);
}

util::Status forget_markdown_open_file(platform::Shell& shell, const std::string& path) {
  auto dir = markdown_drafts_dir(shell);
  if (!dir) return util::err(dir.error());
  auto list = read_markdown_open_paths(*dir / kOpenFilesName);
  if (!list) return util::err(list.error());
  std::erase(*list, path);
  return write_markdown_open_paths(*dir / kOpenFilesName, *list);
}

util::Result<std::vector<std::string>> list_markdown_open_files(platform::Shell& shell,
                                                                const std::optional<std::vector<std::string>>& legacy) {
  auto dir = markdown_drafts_dir(shell);
  if (!dir) return util::err(dir.error());
  // The tool starts here: a move a kill cut short ends before the list is read. When it
  // cannot end yet, its journal stays for the next start and the list opens as it is.
  (void)recover_markdown_move(*dir);
  const fs::path file = *dir / kOpenFilesName;
  // A path with a ".." component can never be admitted (the scope refuses any), so it
  // is kept in its plain form ("/a/b/../c.md" as "/a/c.md"), or dropped when even that
  // fails the open path rule.
  auto plain_form = [](const std::string& p) -> std::optional<std::string> {
    if (platform::FsScope::normalise(p)) return p;
    std::string plain = fs::path(p).lexically_normal().string();
    if (!valid_markdown_open_path(plain) || !platform::FsScope::normalise(plain)) return std::nullopt;
    return plain;
  };
  std::vector<std::string> list;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (legacy) {
      for (std::size_t i = 0; i < legacy->size() && i < kMaxOpenFiles; ++i) {
        if (!valid_markdown_open_path((*legacy)[i])) continue;
        auto p = plain_form((*legacy)[i]);
        if (p && !on_list(list, *p)) list.push_back(std::move(*p));
      }
    }
    if (!list.empty()) {
      if (auto ok = write_markdown_open_paths(file, list); !ok) return util::err(ok.error());
    }
  } else {
    auto read = read_markdown_open_paths(file);
    if (!read) return util::err(read.error());
    // Entries an older version let in with ".." are written in their plain form (a
    // failure there only leaves them to be mended at the next listing).
    bool mended = false;
    for (const auto& p : *read) {
      auto plain = plain_form(p);
      mended = mended || plain != p;
      if (plain && !on_list(list, *plain)) list.push_back(std::move(*plain));
    }
    if (mended) (void)write_markdown_open_paths(file, list);
  }
  // One entry the scope will not take does not keep the others from opening.
  for (const auto& p : list) {
    if (regular_file_at(p)) (void)admit_document(shell, p);
  }
  return list;
}

util::Status reveal_markdown_open_file(platform::Shell& shell, const std::string& path) {
  if (!valid_markdown_open_path(path) || !shell.fs_scope().is_allowed(path)) {
    return util::err(std::string(kPickThroughDialogText));
  }
  auto list = read_open_list(shell);
  if (!list) return util::err(list.error());
  if (!on_list(*list, path)) return util::err(std::string(kPickThroughDialogText));
  if (!regular_file_at(path)) return util::err("Markdown 文件不存在或无法访问");
  return shell.reveal_path(path);
}

util::Result<std::vector<std::string>> markdown_list_folder(platform::Shell& shell, const std::string& source) {
  auto list = read_open_list(shell);
  if (!list) return util::err(list.error());
  if (!on_list(*list, source)) return util::err(std::string(kOpenFirstText));
  std::error_code ec;
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return util::err("failed to resolve " + source + ": " + ec.message());
  fs::path folder = canonical.parent_path();
  if (folder.empty() || folder == canonical) return util::err(std::string(kNoDocumentFolderText));
  fs::directory_iterator it(folder, ec);
  if (ec) return util::err("failed to read " + path_text(folder) + ": " + ec.message());
  std::vector<fs::path> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path p = folder / it->path().filename();
    if (!regular_file_at(p) || !valid_markdown_open_path(path_text(p))) continue;
    // A link is listed only when it leads to a file of this folder's tree: admitting it
    // admits where it leads, and a cloned repository may hold "notes.md -> ~/.ssh/id_ed25519".
    if (struct stat st {}; ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const fs::path real = fs::canonical(p, ec);
      if (ec || !inside_folder(folder, real)) {
        ec.clear();
        continue;
      }
    }
    if (kept.size() == kMaxFolderFiles) return util::err("当前文件夹的 Markdown 文件过多，请缩小范围");
    kept.push_back(std::move(p));
  }
  if (ec) return util::err("failed to read " + path_text(folder) + ": " + ec.message());
  std::stable_sort(kept.begin(), kept.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& p : kept) {
    if (auto ok = admit_document(shell, p); !ok) return util::err(ok.error());
    out.push_back(path_text(p));
  }
  return out;
}

util::Result<bool> markdown_write_file(platform::Shell& shell, const std::string& path,
                                       const std::optional<std::string>& expected, const std::string& body,
                                       bool overwrite) {
  if (!valid_markdown_open_path(path) || !shell.fs_scope().is_allowed(path)) {
    return util::err(std::string(kPickThroughDialogText));
  }
  // A FIFO or device named like a document is neither read nor replaced.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return util::err(not_regular_file_text(path));
  }
  if (!overwrite) {
    auto current = read_whole_file(path, true);
    if (current) {
      if (!expected || *expected != *current) return false;
    } else if (current.error().error != ENOENT || expected) {
      return false;
    }
  }
  if (auto ok = write_user_document(path, body); !ok) return util::err(ok.error());
  // What a save killed mid-write left beside its documents goes once it is old.
  remove_stale_temp_files(fs::path(path).parent_path());
  return true;
}

}  // namespace commands
