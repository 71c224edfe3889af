/*
 * Converts between parsed Url objects and absolute POSIX paths. file_url_to_path decodes and joins
 * the URL's path segments, while path_to_file_url writes the Url's scheme_, host_ and path_ fields
 * directly, building one encoded segment per path component.
 */
#include "url/file_path.hpp"

#include "url/percent.hpp"

namespace url {

util::Result<std::filesystem::path> file_url_to_path(const Url& url) {
  if (url.scheme() != "file") return util::err("not a file URL");
  if (url.has_opaque_path()) return util::err("file URL without a path");
  if (url.has_host() && !url.host_str().empty() && url.host_str() != "localhost")
    return util::err("file URL with a remote host");
  std::string bytes;
  for (const auto& segment : url.path_segments()) {
    std::string decoded = percent_decode(segment);
    if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos)
      return util::err("file URL with an escaped slash or NUL");
    bytes.push_back('/');
    bytes += decoded;
  }
  // A URL whose segment list is empty names the root, so the result is "/" rather than an empty
  // path.
  if (bytes.empty()) bytes = "/";
  return std::filesystem::path(std::move(bytes));
}

util::Result<Url> path_to_file_url(const std::filesystem::path& path) {
  if (!path.is_absolute()) return util::err("path is not absolute");
  Url url;
  url.scheme_ = "file";
  url.host_ = Host{};
  // relative_path() drops the root, so "/a/b" yields the components "a" and "b".
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    std::string segment;
    for (char ch : name) {
      if (ch == '%' || ch == '/' || ch == '\\') {
        percent_encode_to(segment, std::string_view(&ch, 1), EncodeSet::kComponent);
      } else {
        percent_encode_to(segment, std::string_view(&ch, 1), EncodeSet::kPath);
      }
    }
    url.path_.push_back(std::move(segment));
  }
  // An empty last segment serialises as a trailing slash; "/" alone gets one empty segment so the
  // URL still has a path.
  if (url.path_.empty() || path.native().back() == '/') url.path_.emplace_back();
  return url;
}

}  // namespace url
