/*
 * Moves an open Markdown document together with its "<stem>.assets" image folder, and copies the
 * images a document links to into the image folder of a new target. markdown_move_file checks both
 * places and the open-files list, settles any earlier move that was journaled, journals this one,
 * and runs move_markdown_file_in. It then rewrites the open-files list and ends the journal; if
 * the list write fails, the move is run backwards. move_markdown_file_in renames the file, then
 * the folder, then rewrites the document, and undoes the renames in reverse order on failure.
 * markdown_prepare_images maps each image link into the drafts images or the source's folder to
 * "<target stem>.assets/<name>", copying each file without following symlinks.
 */
#include "commands/markdown/markdown_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "commands/atomic_write.hpp"
#include "commands/markdown/markdown_files.hpp"
#include "commands/markdown/markdown_link_forms.hpp"
#include "commands/markdown/markdown_move_journal.hpp"
#include "commands/markdown/markdown_paths.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingOrTakenText = "源文件不存在或目标文件已存在";
constexpr std::string_view kFolderTakenText = "目标资源目录已存在，请换一个文件名";
constexpr std::string_view kBadPlaceText = "请选择其他 Markdown 文件位置";
constexpr std::string_view kBadImageRequestText = "图片资源请求无效";

// Exactly one path component: not empty, no "/", not "." or "..".
bool one_component(std::string_view rest) {
  // For example, "a.png" passes, while "sub/a.png" and ".." do not.
  return !rest.empty() && rest.find('/') == std::string_view::npos && rest != "." && rest != "..";
}

// Backslashes become "/" so that hrefs and paths compare against prefixes ending in "/".
std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

// The result is {"source": link as sent, "target": "<stem>.assets/<name>"}.
util::Json MarkdownImageMapping::to_json() const {
  util::Json out = util::Json::object();
  out["source"] = source;
  out["target"] = target;
  return out;
}

util::Result<std::optional<std::string>> move_markdown_file_in(const fs::path& source, const fs::path& target,
                                                               const std::string& expected) {
  // Checked before anything moves, for a clear answer; the renames below check again
  // themselves, since anything may appear in between.
  if (!regular_file_at(source) || exists_no_follow(target)) return util::err(std::string(kMissingOrTakenText));
  // If the file differs from the caller's copy, it changed on disk; the answer is then null and
  // nothing has moved.
  auto text = read_whole_file(source, true);
  if (!text) return util::err(text.error().text);
  if (*text != expected) return std::optional<std::string>();

  const fs::path old_folder = image_folder_of(source);
  const fs::path new_folder = image_folder_of(target);
  std::error_code ec;
  // is_directory follows symlinks, and an error sets ec and answers false, so a folder that cannot
  // be checked is left where it is.
  const bool folder_moves = fs::is_directory(old_folder, ec) && old_folder != new_folder;
  if (folder_moves && exists_no_follow(new_folder)) return util::err(std::string(kFolderTakenText));

  // The document moves first; each later failure puts it back.
  if (int e = rename_no_replace(source, target); e != 0) {
    if (e == EEXIST) return util::err(std::string(kMissingOrTakenText));
    return util::err(io_error_text("failed to move " + path_text(source) + " to", target, e));
  }
  std::string content = std::move(*text);
  if (folder_moves) {
    if (int e = rename_no_replace(old_folder, new_folder); e != 0) {
      (void)rename_no_replace(target, source);
      if (e == EEXIST || e == ENOTEMPTY) return util::err(std::string(kFolderTakenText));
      return util::err(io_error_text("failed to move " + path_text(old_folder) + " to", new_folder, e));
    }
    const std::string old_name = util::lossy_utf8(old_folder.filename().native());
    const std::string new_name = util::lossy_utf8(new_folder.filename().native());
    // For example, with old "x.assets" and new "y.assets", "![](x.assets/a.png)" becomes
    // "![](y.assets/a.png)" while other links stay.
    content = rewrite_image_folder_links(content, old_name, new_name);
  }
  if (auto ok = write_user_document(target, content); !ok) {
    // The undo runs in reverse order: the folder first, then the document.
    if (folder_moves) (void)rename_no_replace(new_folder, old_folder);
    (void)rename_no_replace(target, source);
    return util::err(ok.error());
  }
  // The rewritten content is answered so the caller can show what is now on disk.
  return std::optional<std::string>(std::move(content));
}

util::Result<std::optional<std::string>> markdown_move_file(platform::Shell& shell, const std::string& source,
                                                            const std::string& target, const std::string& expected,
                                                            const OpenListWriter& write_list) {
  if (source == target || !valid_markdown_open_path(source) || !valid_markdown_open_path(target) ||
      !shell.fs_scope().is_allowed(target)) {
    return util::err(std::string(kBadPlaceText));
  }
  auto dir = markdown_drafts_dir(shell);
  if (!dir) return util::err(dir.error());
  // One move at a time is journaled: an earlier one cut short ends first.
  if (auto recovered = recover_markdown_move(*dir); !recovered) return util::err(recovered.error());
  const fs::path list_file = *dir / kOpenFilesName;
  auto list = read_markdown_open_paths(list_file);
  if (!list) return util::err(list.error());
  if (!on_list(*list, source)) return util::err("请先打开源文件");

  // The journal is written before any rename, so a crash between the steps below can be settled by
  // recover_markdown_move at the next move.
  if (auto begun = begin_markdown_move(*dir, source, target); !begun) return util::err(begun.error());
  auto result = [&]() -> util::Result<std::optional<std::string>> {
    auto moved = move_markdown_file_in(source, target, expected);
    // An error, or a null answer for a changed file, is returned as it is, and the list is left
    // untouched.
    if (!moved || !*moved) return moved;

    // For example, [a, source, b] becomes [target, a, b].
    std::erase_if(*list, [&](const std::string& p) { return p == source || p == target; });
    list->insert(list->begin(), target);
    if (auto written = write_list(list_file, *list); !written) {
      // The reverse move expects the content just written, so it stops if the file changed in
      // between; it also rewrites the folder links back.
      auto back = move_markdown_file_in(target, source, **moved);
      if (!back || !*back) {
        return util::err("文件已移动到 " + target + "，但文件列表更新失败：" + written.error() + "；请手动找回文件");
      }
      return util::err("文件列表更新失败，移动已撤销：" + written.error());
    }
    return moved;
  }();
  // The journal is removed on every outcome, after any undo has run.
  end_markdown_move(*dir);
  if (!result || !*result) return result;
  // The target is admitted only after the move and the list write have both succeeded.
  if (auto ok = admit_document(shell, target); !ok) return util::err(ok.error());
  return result;
}

util::Result<std::vector<MarkdownImageMapping>> prepare_markdown_images_in(const fs::path& drafts_images,
                                                                           const std::optional<fs::path>& source,
                                                                           const fs::path& target,
                                                                           const std::vector<std::string>& hrefs) {
  const std::string stem = target.stem().native();
  // The target's stem names the image folder that the mappings point into.
  if (stem.empty() || !util::is_valid_utf8(stem)) return util::err("文档文件名无效");
  const fs::path target_folder = image_folder_of(target);
  const std::string target_name = stem + ".assets";
  std::optional<fs::path> source_folder;
  std::string source_name;
  if (source) {
    source_folder = image_folder_of(*source);
    source_name = util::lossy_utf8(source_folder->filename().native());
  }
  // For example, "<drafts>/assets/", with "/" separators to match the hrefs after slashes.
  const std::string drafts_prefix = slashes(path_text(drafts_images)) + "/";

  std::vector<MarkdownImageMapping> out;
  for (std::size_t i = 0; i < hrefs.size() && i < kMaxImageHrefs; ++i) {
    // The link as the preview reads it ("q%231.assets/a.png" names "q#1.assets/a.png"),
    // else as written, the way older versions took it.
    std::vector<std::string> readings;
    // The decoded reading is tried first, then the href as written. For example, with source
    // "q#1.md", "q%231.assets/a.png" decodes to "q#1.assets/a.png", which leaves "a.png" in the
    // source folder.
    if (auto read = link_destination_path(hrefs[i])) readings.push_back(slashes(std::move(*read)));
    readings.push_back(slashes(hrefs[i]));
    fs::path image;
    for (const std::string& href : readings) {
      std::string rest;
      if (href.starts_with(drafts_prefix)) {
        rest = href.substr(drafts_prefix.size());
        if (one_component(rest)) image = drafts_images / rest;
      } else if (source_folder && href.starts_with(source_name + "/")) {
        rest = href.substr(source_name.size() + 1);
        if (one_component(rest)) image = *source_folder / rest;
      }
      if (!image.empty()) break;
    }
    // An href into neither folder gets no mapping, so the output can be shorter than the input.
    if (image.empty()) continue;
    // Read through the folder without following a link at either name: an image folder
    // or image that leads elsewhere would copy any file of the user's into the target's
    // folder, where the page may read it.
    const fs::path from_folder = image.parent_path();
    auto from = open_image_folder(from_folder, false);
    if (!from) {
      if (from.error() == ENOENT) return util::err("图片不存在：" + hrefs[i]);
      return util::err(image_folder_error_text(from_folder, from.error()));
    }
    auto bytes = read_regular_at(from->get(), image);
    if (!bytes) {
      // An error code of 0 is reported as a missing image too.
      if (bytes.error().error == ENOENT || bytes.error().error == 0) return util::err("图片不存在：" + hrefs[i]);
      return util::err(bytes.error().text);
    }
    const fs::path dest = target_folder / image.filename();
    // When the image already sits in the target's folder, nothing is copied.
    if (dest != image) {
      auto to = open_image_folder(target_folder, true);
      if (!to) return util::err(image_folder_error_text(target_folder, to.error()));
      const std::string name = image.filename().native();
      // O_EXCL never overwrites. An existing file with the same bytes is accepted, so repeating
      // the request succeeds; different bytes are an error.
      util::UniqueFd created(::openat(to->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (created) {
        int e = write_whole(created.get(), *bytes);
        if (e == 0 && !created.close()) e = errno;
        if (e != 0) {
          ::unlinkat(to->get(), name.c_str(), 0);
          return util::err(io_error_text("failed to copy " + path_text(image) + " to", dest, e));
        }
      } else if (errno != EEXIST) {
        return util::err(io_error_text("failed to copy " + path_text(image) + " to", dest, errno));
      } else {
        auto existing = read_regular_at(to->get(), dest);
        if (!existing) return util::err(existing.error().text);
        if (*existing != *bytes) return util::err("目标图片已存在且内容不同：" + path_text(dest));
      }
    }
    // The mapping target is relative to the target document, for example "y.assets/a.png".
    out.push_back({hrefs[i], target_name + "/" + util::lossy_utf8(image.filename().native())});
  }
  return out;
}

util::Result<std::vector<MarkdownImageMapping>> markdown_prepare_images(platform::Shell& shell,
                                                                        const std::optional<std::string>& source,
                                                                        const std::string& target,
                                                                        const std::vector<std::string>& hrefs) {
  // More than kMaxImageHrefs (200) links are refused outright rather than cut.
  if (!valid_markdown_open_path(target) || !shell.fs_scope().is_allowed(target) || hrefs.size() > kMaxImageHrefs) {
    return util::err(std::string(kBadImageRequestText));
  }
  // A draft has no source, so it skips the open-list check.
  if (source) {
    auto list = read_open_list(shell);
    if (!list) return util::err(list.error());
    if (!on_list(*list, *source)) return util::err("请先打开源文件");
  }
  auto dir = markdown_drafts_dir(shell);
  if (!dir) return util::err(dir.error());
  std::optional<fs::path> source_path;
  if (source) source_path = fs::path(*source);
  auto mapped = prepare_markdown_images_in(*dir / "assets", source_path, target, hrefs);
  // The folder is admitted only when every image was handled; the result of that admission is
  // ignored.
  if (mapped) (void)admit_image_folder(shell, image_folder_of(target));
  return mapped;
}

}  // namespace commands
