/*
 * Stores images pasted or dropped into the editor, and follows links clicked in the preview.
 * save_markdown_image checks that the document and any source file are admitted, then picks the
 * image folder: "<drafts>/assets" for a draft, or "<stem>.assets" beside the document. It builds a
 * timestamped name with markdown_image_name and passes the bytes to write_new_image, which creates
 * the file exclusively and adds a numeric suffix when the name is taken. markdown_open_link hands
 * http, https and mailto addresses to the desktop. Any other link goes through
 * resolve_markdown_document_link and must land on a regular Markdown file inside the source's
 * folder before it is admitted.
 */
#include "commands/markdown/markdown_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "commands/markdown/markdown_paths.hpp"
#include "url/file_path.hpp"
#include "url/url.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

// write_new_image tries suffixes 0 (the bare name) through this value, so 1001 names in all before
// it gives up.
constexpr int kMaxNameSuffix = 1000;
constexpr std::string_view kBadLinkText = "文档链接无效";
constexpr std::string_view kOutsideFolderText = "只支持当前目录中的 Markdown 文档链接";

// stem is null for an empty name, ".", or ".."; extension is null when the name has no "." or only
// a leading one.
struct NameParts {
  std::optional<std::string> stem;
  std::optional<std::string> extension;
};

// The last component's stem and extension: a name starting with "." and holding no
// other "." is all stem; "name." has an empty extension.
NameParts split_name(std::string_view file_name) {
  // Only "/" separates components here. For example, "a/b.tar.gz" gives the name "b.tar.gz", the
  // stem "b.tar" and the extension "gz".
  auto slash = file_name.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// ASCII letters, digits, "-" and "_" are kept, white space becomes "-", and every other code
// point, non-ASCII included, becomes "_". For example, "my photo!" becomes "my-photo_". The caller
// has already checked that the stem is valid UTF-8.
std::string sanitise_stem(const std::string& stem) {
  std::string out;
  for (std::size_t i = 0; i < stem.size();) {
    auto c = util::decode_utf8_at(stem, i);
    char32_t cp = static_cast<char32_t>(c.cp);
    if (cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '-' || cp == '_')) {
      out += static_cast<char>(cp);
    } else if (util::is_white_space(cp)) {
      out += '-';
    } else {
      out += '_';
    }
    i += c.len;
  }
  return out;
}

}  // namespace

// For example, "My Shot.jpeg" at 1700 gives "My-Shot-1700.jpeg", ".hidden" gives
// "_hidden-1700.png", and "a." gives "a-1700.png". The extension is only checked for valid UTF-8,
// not sanitised.
std::string markdown_image_name(std::string_view file_name, std::int64_t millis) {
  NameParts parts = split_name(file_name);
  std::string stem = "image";
  if (parts.stem && util::is_valid_utf8(*parts.stem)) {
    std::string clean = sanitise_stem(*parts.stem);
    if (!clean.empty()) stem = std::move(clean);
  }
  std::string ext = "png";
  if (parts.extension && !parts.extension->empty() && util::is_valid_utf8(*parts.extension)) ext = *parts.extension;
  return stem + "-" + std::to_string(millis) + "." + ext;
}

util::Result<std::string> write_new_image(const fs::path& folder, const std::string& name, std::string_view bytes) {
  auto dir = open_image_folder(folder, false);
  if (!dir) return util::err(image_folder_error_text(folder, dir.error()));
  // The name is split at its last "." so that suffixes go before the extension: "a-17.png", then
  // "a-17-1.png", "a-17-2.png", and so on. markdown_image_name always writes that ".".
  auto dot = name.rfind('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = name.substr(dot);
  for (int n = 0; n <= kMaxNameSuffix; ++n) {
    std::string candidate = n == 0 ? name : base + "-" + std::to_string(n) + ext;
    const fs::path path = folder / candidate;
    // Exclusive creation never follows a link at the name either.
    util::UniqueFd file(::openat(dir->get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // Only EEXIST moves on to the next suffix; any other open failure ends the search.
    if (!file && errno == EEXIST) continue;
    if (!file) return util::err(io_error_text("failed to create", path, errno));
    int error = write_whole(file.get(), bytes);
    // A failed close counts as a failed write, and it carries close's errno.
    if (error == 0 && !file.close()) error = errno;
    if (error != 0) {
      // Never leave a cut image that a link would show half of.
      ::unlinkat(dir->get(), candidate.c_str(), 0);
      return util::err(io_error_text("failed to write", path, error));
    }
    // Only the file name is answered; the caller joins it to the folder.
    return candidate;
  }
  return util::err("failed to create " + path_text(folder / name) + ": every name with a suffix is taken");
}

util::Result<std::string> save_markdown_image(platform::Shell& shell, const std::optional<std::string>& document,
                                              const std::string& file_name,
                                              const std::optional<std::vector<std::uint8_t>>& bytes,
                                              const std::optional<std::string>& source_path) {
  // Both paths come from the interface: a document must be open or admitted, and a
  // file to copy must be one the user handed over, else this would read and write
  // anywhere.
  std::optional<std::vector<std::string>> list;
  // The open-files list is read at most once per call, and only when the scope check misses.
  auto admitted = [&](const std::string& p) -> util::Result<bool> {
    if (shell.fs_scope().is_allowed(p)) return true;
    if (!list) {
      auto read = read_open_list(shell);
      if (!read) return util::err(read.error());
      list = std::move(*read);
    }
    return on_list(*list, p);
  };
  fs::path folder;
  if (!document) {
    auto drafts = markdown_drafts_dir(shell);
    if (!drafts) return util::err(drafts.error());
    folder = *drafts / "assets";
  } else {
    auto ok = admitted(*document);
    if (!ok) return util::err(ok.error());
    if (!*ok) return util::err(std::string(kOpenFirstText));
    fs::path doc(*document);
    // A relative path, or one with no parent, leaves no folder to put images in.
    if (!doc.is_absolute() || !doc.has_parent_path()) return util::err(std::string(kNoDocumentFolderText));
    std::string stem = doc.stem().native();
    if (stem.empty() || !util::is_valid_utf8(stem)) stem = "document";
    folder = doc.parent_path() / (stem + ".assets");
  }
  // source_path is checked and read only when no bytes came with the request; given bytes, it is
  // ignored.
  if (source_path && !bytes) {
    auto ok = admitted(*source_path);
    if (!ok) return util::err(ok.error());
    if (!*ok) return util::err("请通过文件对话框选择图片");
  }
  // A document's parent folder already holds the document, but the drafts folder may not exist
  // yet.
  if (!document) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return util::err("failed to create " + path_text(folder.parent_path()) + ": " + ec.message());
  }
  // The folder is opened before the source file is read, so a folder problem is reported without
  // reading the image.
  if (auto dir = open_image_folder(folder, true); !dir) return util::err(image_folder_error_text(folder, dir.error()));

  std::string content;
  if (bytes) {
    content.assign(bytes->begin(), bytes->end());
  } else if (source_path) {
    auto read = read_whole_file(*source_path, false);
    if (!read) return util::err(read.error().text);
    content = std::move(*read);
  } else {
    return util::err("图片内容为空");
  }
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto stored = write_new_image(folder, markdown_image_name(file_name, millis), content);
  if (!stored) return util::err(stored.error());
  (void)admit_image_folder(shell, folder);
  if (!document) {
    // A draft gets a full path with "/" separators, because there is no document folder for a
    // relative link to start from.
    std::string text = path_text(folder / *stored);
    for (char& c : text)
      if (c == '\\') c = '/';
    return text;
  }
  return util::lossy_utf8(folder.filename().native()) + "/" + *stored;
}

util::Result<fs::path> resolve_markdown_document_link(const fs::path& source, std::string_view link) {
  std::error_code ec;
  // The source is made canonical so that the folder comparison below works on real paths, with
  // symlinks resolved.
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return util::err("failed to resolve " + path_text(source) + ": " + ec.message());
  fs::path folder = canonical.parent_path();
  // At the root, the parent of "/" is "/" itself, so no document folder can be named.
  if (folder.empty() || folder == canonical) return util::err("无法确定当前文档目录");
  auto base = url::path_to_file_url(canonical);
  if (!base) return util::err("文档路径无效");
  // The link is resolved by URL rules against the source's file URL, so "../" and percent escapes
  // are handled by the parser.
  auto resolved = url::Url::parse(link, &*base);
  if (!resolved) return util::err(std::string(kBadLinkText));
  if (resolved->scheme() != "file" || resolved->query()) return util::err(std::string(kOutsideFolderText));
  auto path = url::file_url_to_path(*resolved);
  if (!path) return util::err(std::string(kBadLinkText));
  // canonical also fails when the target does not exist.
  fs::path target = fs::canonical(*path, ec);
  if (ec) return util::err("链接指向的文档不存在");
  if (!inside_folder(folder, target) || !valid_markdown_open_path(target) || !regular_file_at(target)) {
    return util::err(std::string(kOutsideFolderText));
  }
  return target;
}

util::Result<std::optional<std::string>> markdown_open_link(platform::Shell& shell,
                                                            const std::optional<std::string>& source,
                                                            const std::string& href) {
  std::string_view trimmed = util::trim_white_space(href);
  // Links are capped at kMaxLinkBytes (4096) after white space is trimmed.
  if (trimmed.empty() || trimmed.size() > kMaxLinkBytes) return util::err(std::string(kBadLinkText));
  // A link that parses with no base counts as absolute; a relative one falls through to the
  // document lookup.
  if (auto absolute = url::Url::parse(trimmed)) {
    const std::string& scheme = absolute->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return util::err("不支持此链接类型");
    if (auto opened = shell.open_url(absolute->href(), platform::OpenerSchemes::kWebAndMail); !opened) {
      return util::err(opened.error());
    }
    return std::optional<std::string>();
  }
  if (!source) return util::err("请先保存文档，再打开相对文档链接");
  // Unlike save_markdown_image, being in the scope is not enough: the source must be on the
  // open-files list.
  auto list = read_open_list(shell);
  if (!list) return util::err(list.error());
  if (!on_list(*list, *source)) return util::err("请先通过 Markdown 工具打开源文档");
  auto target = resolve_markdown_document_link(*source, trimmed);
  if (!target) return util::err(target.error());
  if (auto ok = admit_document(shell, *target); !ok) return util::err(ok.error());
  return std::optional<std::string>(path_text(*target));
}

}  // namespace commands
