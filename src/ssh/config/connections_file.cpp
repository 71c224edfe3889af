/*
 * Loads, parses, encodes and saves the profile file, capping its size at both ends. Parsing
 * decodes the file root, checks the version and validates the entries; saving validates a copy,
 * encodes it, checks its size and replaces the file, mapping each failed replace step to its own
 * message.
 */
#include "ssh/config/connections_file.hpp"

#include "ssh/config/file_io.hpp"
#include "ssh/config/profiles.hpp"

namespace ssh::config {

util::Result<std::vector<SshConnection>> load_connections(const std::filesystem::path& path) {
  // One byte over the limit is enough to see that a file is too large.
  auto read = read_capped(path, kMaxConnectionsFileBytes + 1);
  if (!read) return util::err("无法读取 SSH 连接文件：" + read.error());
  // An empty inner result means there is no file, which loads as an empty list.
  if (!*read) return std::vector<SshConnection>{};
  return parse_connections(**read);
}

util::Result<std::vector<SshConnection>> parse_connections(std::string_view bytes) {
  // This check also covers callers that pass bytes directly, without going through
  // load_connections.
  if (bytes.size() > kMaxConnectionsFileBytes) return util::err("SSH 连接文件超过 2 MiB");
  auto file = record::decode_text<ConnectionFile>(bytes);
  if (!file) return util::err("SSH 连接文件格式无效：" + file.error());
  if (file->version != 1) return util::err("不支持的 SSH 连接文件版本");
  // Validation may change the entries, so the validated list is the one returned.
  if (auto ok = validate_connections(file->connections); !ok) return util::err(ok.error());
  return std::move(file->connections);
}

util::Result<std::string> encode_connections(const std::vector<SshConnection>& connections) {
  util::Json list = util::Json::array();
  for (const auto& c : connections) list.push_back(to_json(c));
  util::Json root = util::Json::object();
  root["version"] = 1;
  root["connections"] = std::move(list);
  try {
    // dump can throw; the exception becomes an error result instead of escaping.
    return root.dump(2);
  } catch (const std::exception& e) {
    return util::err("无法编码 SSH 连接文件：" + std::string(e.what()));
  }
}

util::Status save_connections(const std::filesystem::path& path, const std::vector<SshConnection>& connections) {
  // Validation works on a copy so that the caller's list is left unchanged.
  std::vector<SshConnection> copy = connections;
  if (auto ok = validate_connections(copy); !ok) return ok;
  auto text = encode_connections(copy);
  if (!text) return util::err(text.error());
  // The size is checked after encoding, so a saved file never exceeds what load_connections
  // accepts.
  if (text->size() > kMaxConnectionsFileBytes) return util::err("SSH 连接文件超过 2 MiB");
  auto written = replace_file(path, *text);
  if (written) return {};
  const auto& e = written.error();
  // Each replace step maps to its own message, with the detail text appended where there is one.
  switch (e.step) {
    case ReplaceError::Step::kNoParent:
      return util::err("SSH 连接文件路径无效");
    case ReplaceError::Step::kCreateDir:
      return util::err("无法创建 SSH 数据目录：" + e.detail);
    case ReplaceError::Step::kCreateTemp:
      return util::err("无法创建 SSH 临时文件：" + e.detail);
    case ReplaceError::Step::kWrite:
      return util::err("无法写入 SSH 连接文件：" + e.detail);
    case ReplaceError::Step::kSync:
      return util::err("无法同步 SSH 连接文件：" + e.detail);
    case ReplaceError::Step::kReplace:
      return util::err("无法替换 SSH 连接文件：" + e.detail);
  }
  // This is reached only for a step value not covered by the cases above.
  return util::err("无法写入 SSH 连接文件：" + e.detail);
}

}  // namespace ssh::config
