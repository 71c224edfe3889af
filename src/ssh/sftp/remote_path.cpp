/*
 * Checks remote names and paths against the header's rules and builds normalised absolute paths;
 * join_remote validates the name, then normalises the directory, then appends the name after a
 * single slash.
 */
#include "ssh/sftp/remote_path.hpp"

#include <vector>

#include "util/utf8.hpp"

namespace ssh::sftp {

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = util::decode_utf8_at(s, i);
    // A negative code point marks bytes that are not UTF-8, and these count as a control
    // character.
    if (c.cp < 0) return true;
    if (c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F)) return true;
    i += c.len;
  }
  return false;
}

SftpResult<> validate_remote_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return util::err(SftpError::InvalidName);
  if (name == "." || name == "..") return util::err(SftpError::InvalidName);
  if (name.find('/') != std::string_view::npos) return util::err(SftpError::InvalidName);
  if (has_control_character(name)) return util::err(SftpError::InvalidName);
  return {};
}

SftpResult<std::string> normalize_remote_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() != '/' || has_control_character(path)) {
    return util::err(SftpError::InvalidPath);
  }
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // Using `<=` lets the part after the last slash be seen too: "/a/../b/" splits into "", "a",
  // "..", "b", "" and keeps only "b", giving "/b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = end + 1;
  }
  if (kept.empty()) return std::string("/");
  std::string out;
  for (auto part : kept) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

SftpResult<std::string> join_remote(std::string_view directory, std::string_view name) {
  if (auto valid = validate_remote_name(name); !valid) return util::err(valid.error());
  auto dir = normalize_remote_path(directory);
  if (!dir) return util::err(dir.error());
  // The root gets no second slash, so "/" and "x" give "/x" rather than "//x".
  if (*dir == "/") return "/" + std::string(name);
  return *dir + "/" + std::string(name);
}

}  // namespace ssh::sftp
