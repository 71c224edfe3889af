#pragma once
// What every Markdown command shares: the drafts folder, the draft id and open path
// rules, the open-files list, image folders, the scope admission of documents and the
// small file helpers (whole reads, renames that never replace).

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/shell.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace commands {

inline constexpr std::string_view kDraftsFolderName = "markdown-drafts";
inline constexpr std::string_view kOpenFilesName = "open-files.json";
inline constexpr std::size_t kMaxOpenFiles = 100;
inline constexpr std::size_t kMaxOpenPathBytes = 4096;

inline constexpr std::string_view kPickThroughDialogText = "请通过文件对话框选择 Markdown 文件";
inline constexpr std::string_view kOpenFirstText = "请先打开当前文件";
inline constexpr std::string_view kNoDocumentFolderText = "无法确定文档目录";

// The drafts folder inside the data directory, not created.
std::filesystem::path markdown_drafts_path(const std::filesystem::path& data_dir);
// The scope the interface starts with: the drafts folder (with the drafts' images)
// without the open-files list, and nothing else of the data directory.
util::Status grant_markdown_start_scope(platform::Shell& shell, const std::filesystem::path& data_dir);
// Resolves the data directory and creates the drafts folder with missing parents.
util::Result<std::filesystem::path> markdown_drafts_dir(const platform::Shell& shell);

// 32 ASCII hexadecimal digits of either case; "invalid markdown draft id" otherwise.
util::Status validate_draft_id(std::string_view id);

// Absolute, at most 4096 bytes, extension md, mdown or markdown (ASCII case ignored).
// Looks at the text only.
bool valid_markdown_open_path(const std::filesystem::path& path);

// The list file; absent reads as empty.
util::Result<std::vector<std::string>> read_markdown_open_paths(const std::filesystem::path& list_file);
util::Status write_markdown_open_paths(const std::filesystem::path& list_file, const std::vector<std::string>& paths);
// Reads the list of the drafts folder the shell resolves.
util::Result<std::vector<std::string>> read_open_list(const platform::Shell& shell);
bool on_list(const std::vector<std::string>& list, std::string_view path);

// The document's image folder: its stem followed by ".assets", beside it (stem taken
// with invalid UTF-8 replaced).
std::filesystem::path image_folder_of(const std::filesystem::path& document);

// Lets the interface read a document and its image folder. The folder is admitted only
// when it is a real folder, or absent, never through a link at its place.
util::Status admit_document(platform::Shell& shell, const std::filesystem::path& document);

util::Status admit_image_folder(platform::Shell& shell, const std::filesystem::path& folder);

inline constexpr std::string_view kImageFolderNotRealText = "图片文件夹不是文档旁的普通文件夹";

// An image folder opened for reading and writing what is inside it, with its last
// component never followed: a link there (a cloned repository can hold "doc.assets -> /")
// is refused with ELOOP, a file with ENOTDIR, a missing folder with ENOENT unless
// `create`. The folder's parent is the document's own folder and is taken as named.
util::Result<util::UniqueFd, int> open_image_folder(const std::filesystem::path& folder, bool create);
// The text for a failed open_image_folder.
std::string image_folder_error_text(const std::filesystem::path& folder, int error);


// File name or path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// The system's text for an I/O failure, naming the path.
std::string io_error_text(std::string_view action, const std::filesystem::path& path, int error);

// The whole file, when it is a regular one; the error carries errno (0 when the bytes
// were not UTF-8 and `utf8` was asked for, or the path is not a regular file).
struct ReadFailure {
  int error = 0;
  std::string text;
};
util::Result<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path, bool utf8);
// The file `path` names directly inside the folder `dir_fd` (its file name is what is
// opened), read whole; a link there or anything but a regular file is refused as the
// path not being a regular file.
util::Result<std::string, ReadFailure> read_regular_at(int dir_fd, const std::filesystem::path& path);

// Writes all of `bytes` to `fd`; answers errno, EIO for a write that wrote nothing, or 0.
int write_whole(int fd, std::string_view bytes);

// `path` is `folder` or lies below it, compared component by component (both in
// canonical form).
bool inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

// One rename that never replaces what is at `to` (EEXIST then); answers errno or 0.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Regular file, links followed.
bool regular_file_at(const std::filesystem::path& path);
// Anything at the path, links not followed.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace commands
