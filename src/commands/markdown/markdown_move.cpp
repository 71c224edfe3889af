#include "commands/markdown/markdown_move.hpp"

#include <sys/stat.h>

#include <algorithm>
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; the text as it is when one is malformed.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return std::string(text);
    out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
    i += 2;
  }
  return out;
}

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool needs_escape_in_plain_link(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '%' || c == '\\';
  });
}

// Where link destinations begin: after "](" of an inline link or image, and after the
// ":" of a link reference definition ("[id]: dest" at the start of a line, indented at
// most three spaces).
std::vector<std::size_t> destination_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t hit = text.find("]("); hit != std::string_view::npos; hit = text.find("](", hit + 2)) {
    starts.push_back(hit + 2);
  }
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    std::size_t i = line;
    while (i < end && i - line < 3 && text[i] == ' ') ++i;
    if (i < end && text[i] == '[') {
      const std::size_t close = text.find("]:", i);
      if (close != std::string_view::npos && close < end && text.find('[', i + 1) > close) starts.push_back(close + 2);
    }
    line = end + 1;
  }
  std::sort(starts.begin(), starts.end());
  return starts;
}

// The document's links into its image folder `old_name` turned to `new_name`, in every
// form a CommonMark reader resolves to that folder: plain ("](old/"), angle-bracketed
// ("](<old/"), percent-encoded ("](my%20doc.assets/"), after optional white space.
// Each link keeps its form; a plain one whose new name cannot stand bare is
// percent-encoded. Relative forms through other folders ("./", "../") are left alone.
std::string rewrite_image_folder_links(const std::string& text, const std::string& old_name,
                                       const std::string& new_name) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t pos : destination_starts(text)) {
    if (pos < copied) continue;
    std::size_t i = pos;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const bool angled = i < text.size() && text[i] == '<';
    if (angled) ++i;
    const std::size_t from = i;
    while (i < text.size() && text[i] != '/') {
      const char c = text[i];
      const bool ends = angled ? (c == '>' || c == '\n' || c == '<') : (static_cast<unsigned char>(c) <= 0x20 || c == ')');
      if (ends) break;
      ++i;
    }
    if (i >= text.size() || text[i] != '/') continue;
    const std::string_view segment = std::string_view(text).substr(from, i - from);
    if (segment != old_name && percent_decoded(segment) != old_name) continue;
    std::string replacement = new_name;
    if (angled) {
      if (new_name.find_first_of("<>\n") != std::string::npos) replacement = percent_encoded(new_name);
    } else if (segment.find('%') != std::string_view::npos || needs_escape_in_plain_link(new_name)) {
      replacement = percent_encoded(new_name);
    }
    out.append(text, copied, from - copied);
    out += replacement;
    copied = i;
  }
  out.append(text, copied);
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
    content = rewrite_image_folder_links(content, old_name, new_name);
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
