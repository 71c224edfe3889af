#include "commands/markdown/markdown_move.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "commands/atomic_write.hpp"
#include "commands/markdown/markdown_files.hpp"
#include "commands/markdown/markdown_paths.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingOrTakenText = "源文件不存在或目标文件已存在";
constexpr std::string_view kFolderTakenText = "目标资源目录已存在，请换一个文件名";
constexpr std::string_view kBadPlaceText = "请选择其他 Markdown 文件位置";
constexpr std::string_view kBadImageRequestText = "图片资源请求无效";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  return out;
}

// Exactly one path component: not empty, no "/", not "." or "..".
bool one_component(std::string_view rest) {
  return !rest.empty() && rest.find('/') == std::string_view::npos && rest != "." && rest != "..";
}

std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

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
  auto text = read_whole_file(source, true);
  if (!text) return util::err(text.error().text);
  if (*text != expected) return std::optional<std::string>();

  const fs::path old_folder = image_folder_of(source);
  const fs::path new_folder = image_folder_of(target);
  std::error_code ec;
  const bool folder_moves = fs::is_directory(old_folder, ec) && old_folder != new_folder;
  if (folder_moves && exists_no_follow(new_folder)) return util::err(std::string(kFolderTakenText));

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
    content = replace_all(std::move(content), "](" + old_name + "/", "](" + new_name + "/");
  }
  if (auto ok = write_user_document(target, content); !ok) {
    if (folder_moves) (void)rename_no_replace(new_folder, old_folder);
    (void)rename_no_replace(target, source);
    return util::err(ok.error());
  }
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
  const fs::path list_file = *dir / kOpenFilesName;
  auto list = read_markdown_open_paths(list_file);
  if (!list) return util::err(list.error());
  if (!on_list(*list, source)) return util::err("请先打开源文件");

  auto moved = move_markdown_file_in(source, target, expected);
  if (!moved || !*moved) return moved;

  std::erase_if(*list, [&](const std::string& p) { return p == source || p == target; });
  list->insert(list->begin(), target);
  if (auto written = write_list(list_file, *list); !written) {
    auto back = move_markdown_file_in(target, source, **moved);
    if (!back || !*back) {
      return util::err("文件已移动到 " + target + "，但文件列表更新失败：" + written.error() + "；请手动找回文件");
    }
    return util::err("文件列表更新失败，移动已撤销：" + written.error());
  }
  if (auto ok = admit_document(shell, target); !ok) return util::err(ok.error());
  return moved;
}

util::Result<std::vector<MarkdownImageMapping>> prepare_markdown_images_in(const fs::path& drafts_images,
                                                                           const std::optional<fs::path>& source,
                                                                           const fs::path& target,
                                                                           const std::vector<std::string>& hrefs) {
  const std::string stem = target.stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) return util::err("文档文件名无效");
  const fs::path target_folder = image_folder_of(target);
  const std::string target_name = stem + ".assets";
  std::optional<fs::path> source_folder;
  std::string source_name;
  if (source) {
    source_folder = image_folder_of(*source);
    source_name = util::lossy_utf8(source_folder->filename().native());
  }
  const std::string drafts_prefix = slashes(path_text(drafts_images)) + "/";

  std::vector<MarkdownImageMapping> out;
  for (std::size_t i = 0; i < hrefs.size() && i < kMaxImageHrefs; ++i) {
    const std::string href = slashes(hrefs[i]);
    fs::path image;
    if (href.starts_with(drafts_prefix)) {
      std::string rest = href.substr(drafts_prefix.size());
      if (!one_component(rest)) continue;
      image = drafts_images / rest;
    } else if (source_folder && href.starts_with(source_name + "/")) {
      std::string rest = href.substr(source_name.size() + 1);
      if (!one_component(rest)) continue;
      image = *source_folder / rest;
    } else {
      continue;
    }
    if (!regular_file_at(image)) return util::err("图片不存在：" + hrefs[i]);
    const fs::path dest = target_folder / image.filename();
    if (dest != image) {
      std::error_code ec;
      fs::create_directories(target_folder, ec);
      if (ec) return util::err("failed to create " + path_text(target_folder) + ": " + ec.message());
      if (!exists_no_follow(dest)) {
        fs::copy_file(image, dest, fs::copy_options::none, ec);
        if (ec) return util::err("failed to copy " + path_text(image) + ": " + ec.message());
      } else {
        auto a = read_whole_file(image, false);
        if (!a) return util::err(a.error().text);
        auto b = read_whole_file(dest, false);
        if (!b) return util::err(b.error().text);
        if (*a != *b) return util::err("目标图片已存在且内容不同：" + path_text(dest));
      }
    }
    out.push_back({hrefs[i], target_name + "/" + util::lossy_utf8(image.filename().native())});
  }
  return out;
}

util::Result<std::vector<MarkdownImageMapping>> markdown_prepare_images(platform::Shell& shell,
                                                                        const std::optional<std::string>& source,
                                                                        const std::string& target,
                                                                        const std::vector<std::string>& hrefs) {
  if (!valid_markdown_open_path(target) || !shell.fs_scope().is_allowed(target) || hrefs.size() > kMaxImageHrefs) {
    return util::err(std::string(kBadImageRequestText));
  }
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
  if (mapped) (void)shell.fs_scope().allow(image_folder_of(target), true);
  return mapped;
}

}  // namespace commands
