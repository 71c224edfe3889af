/*
 * Shared path and file helpers for the Markdown commands. The open-files list lives in the drafts
 * folder, which is created on demand; read_open_list reads it through read_markdown_open_paths and
 * read_whole_file, and the whole list is rejected when it breaks the count or path rules.
 * admit_document grants a document, then its image folder from image_folder_of, and that folder is
 * granted only by name. The rest are thin POSIX wrappers that report errno as an int or as message
 * text.
 */
#include "commands/markdown/markdown_paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commands/atomic_write.hpp"
#include "commands/markdown/markdown_move_journal.hpp"
#include "record/record.hpp"
#include "util/ascii.hpp"
#include "util/errno_text.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace fs = std::filesystem;

fs::path markdown_drafts_path(const fs::path& data_dir) { return data_dir / kDraftsFolderName; }

// Both exclusions are made before the drafts folder is allowed, and a failed exclusion returns
// before any allow, so the folder is never granted without them.
util::Status grant_markdown_start_scope(platform::Shell& shell, const fs::path& data_dir) {
  // The open-files list decides which files are admitted at the next start: a page that
  // could write it could admit any file it names.
  if (auto kept_out = shell.fs_scope().exclude(markdown_drafts_path(data_dir) / kOpenFilesName); !kept_out) {
    return kept_out;
  }
  // So does the journal of a move, which names what the next start renames.
  if (auto kept_out = shell.fs_scope().exclude(markdown_drafts_path(data_dir) / kMoveJournalName); !kept_out) {
    return kept_out;
  }
  return shell.fs_scope().allow(markdown_drafts_path(data_dir), true);
}

util::Result<fs::path> markdown_drafts_dir(const platform::Shell& shell) {
  auto data = shell.app_local_data_dir();
  if (!data) return util::err(data.error());
  fs::path dir = markdown_drafts_path(*data);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::err("failed to create " + dir.string() + ": " + ec.message());
  return dir;
}

util::Status validate_draft_id(std::string_view id) {
  // The size check runs first and cuts the scan short: "0123456789abcdef0123456789ABCDEF" passes,
  // while 31 digits or any 'g' fails.
  bool ok = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
  if (!ok) return util::err("invalid markdown draft id");
  return {};
}

bool valid_markdown_open_path(const fs::path& path) {
  const std::string& text = path.native();
  // Example: "/notes/Read.ME.Md" has the file name "Read.ME.Md", and its last dot gives the
  // extension "Md", lowercased to "md", so it passes; "notes/a.md" fails here because it is
  // relative.
  if (!path.is_absolute() || text.size() > kMaxOpenPathBytes) return false;
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // A name that is only a dot and letters (".md") has no extension.
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  std::string ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return false;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "md" || ext == "mdown" || ext == "markdown";
}

util::Result<std::vector<std::string>> read_markdown_open_paths(const fs::path& list_file) {
  struct stat st {};
  // Any stat failure, not only a missing file, reads as an empty list rather than an error.
  if (::stat(list_file.c_str(), &st) != 0) return std::vector<std::string>{};
  auto text = read_whole_file(list_file, true);
  if (!text) return util::err(text.error().text);
  auto paths = record::decode_text<std::vector<std::string>>(*text);
  if (!paths) return util::err("打开的 Markdown 文件列表已损坏：" + paths.error());
  // More than 100 entries, or a single invalid path, rejects the whole list; no partial list is
  // returned.
  if (paths->size() > kMaxOpenFiles ||
      !std::all_of(paths->begin(), paths->end(), [](const std::string& p) { return valid_markdown_open_path(p); })) {
    return util::err("打开的 Markdown 文件列表格式无效");
  }
  return std::move(*paths);
}

util::Status write_markdown_open_paths(const fs::path& list_file, const std::vector<std::string>& paths) {
  return atomic_write(list_file, util::Json(paths).dump());
}

util::Result<std::vector<std::string>> read_open_list(const platform::Shell& shell) {
  auto dir = markdown_drafts_dir(shell);
  if (!dir) return util::err(dir.error());
  return read_markdown_open_paths(*dir / kOpenFilesName);
}

bool on_list(const std::vector<std::string>& list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

fs::path image_folder_of(const fs::path& document) {
  // Example: "/d/archive.tar.md" has the stem "archive.tar", giving "/d/archive.tar.assets".
  return document.parent_path() / (util::lossy_utf8(document.stem().native()) + ".assets");
}

util::Status admit_document(platform::Shell& shell, const fs::path& document) {
  if (auto ok = shell.fs_scope().allow(document, false); !ok) return ok;
  return admit_image_folder(shell, image_folder_of(document));
}

util::Status admit_image_folder(platform::Shell& shell, const fs::path& folder) {
  // The document's folder is reached as the user named it, links and all; the image
  // folder inside it counts only as a real folder (or none yet), and is granted by its
  // names, never by a link's destination.
  std::error_code ec;
  const fs::path real_parent = fs::canonical(folder.parent_path(), ec);
  // A parent that cannot be resolved admits nothing more yet reports success, so the document
  // grant already made by admit_document still stands.
  if (ec) return {};
  const fs::path real_folder = real_parent / folder.filename();
  struct stat st {};
  // lstat does not follow a link, so a link or a file at the folder's place skips the grant, and
  // so does any lstat failure other than ENOENT; a missing folder falls through and is granted by
  // name.
  if (::lstat(real_folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return {};
  if (::lstat(real_folder.c_str(), &st) != 0 && errno != ENOENT) return {};
  // Grants both spellings, the folder under its parent as named and under its resolved parent, and
  // returns the first grant that fails.
  if (auto ok = shell.fs_scope().allow_folder_as_named(folder); !ok) return ok;
  return shell.fs_scope().allow_folder_as_named(real_folder);
}

util::Result<util::UniqueFd, int> open_image_folder(const fs::path& folder, bool create) {
  const fs::path parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  util::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return util::err(errno);
  const std::string name = folder.filename().native();
  // EEXIST is tolerated, so whatever already stands at the name reaches the openat below, where
  // O_NOFOLLOW refuses a link with ELOOP and O_DIRECTORY refuses a file with ENOTDIR.
  if (create && ::mkdirat(parent_fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return util::err(errno);
  util::UniqueFd dir(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return util::err(errno);
  return dir;
}

std::string image_folder_error_text(const fs::path& folder, int error) {
  if (error == ELOOP || error == ENOTDIR) return std::string(kImageFolderNotRealText) + "：" + path_text(folder);
  return io_error_text("failed to open", folder, error);
}

std::string path_text(const fs::path& path) { return util::lossy_utf8(path.native()); }

std::string io_error_text(std::string_view action, const fs::path& path, int error) {
  return std::string(action) + " " + path_text(path) + ": " + util::errno_text(error);
}

util::Result<std::string, ReadFailure> read_whole_file(const fs::path& path, bool utf8) {
  auto opened = open_regular_for_reading(path);
  if (!opened) {
    const OpenFailure& f = opened.error();
    if (f.not_regular) return util::err(ReadFailure{0, not_regular_file_text(path)});
    return util::err(ReadFailure{f.error, io_error_text("failed to read", path, f.error)});
  }
  const int fd = opened->get();
  std::string out;
  char buf[65536];
  // Reads in 64 KiB chunks until read returns 0, retrying on EINTR; the UTF-8 check runs only once
  // the whole file is in memory.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      return util::err(ReadFailure{e, io_error_text("failed to read", path, e)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (utf8 && !util::is_valid_utf8(out)) {
    return util::err(ReadFailure{0, "failed to read " + path_text(path) + ": stream did not contain valid UTF-8"});
  }
  return out;
}

util::Result<std::string, ReadFailure> read_regular_at(int dir_fd, const fs::path& path) {
  const std::string name = path.filename().native();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; ELOOP from a link is let
  // through so that the check below reports it as not a regular file.
  util::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno != ELOOP) {
    const int e = errno;
    return util::err(ReadFailure{e, io_error_text("failed to read", path, e)});
  }
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return util::err(ReadFailure{0, not_regular_file_text(path)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return util::err(ReadFailure{e, io_error_text("failed to read", path, e)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int write_whole(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // A write that makes no progress becomes EIO; without this the loop would spin forever.
    if (w == 0) return EIO;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

bool inside_folder(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  // Compares component by component: the folder "/a/b" holds "/a/b/c" and "/a/b" but not "/a/bc".
  // A trailing separator on `folder` adds an empty last component, which is why canonical form is
  // required.
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts here; exists_no_follow uses lstat, so a
  // dangling link exists there but is not a regular file here.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace commands
