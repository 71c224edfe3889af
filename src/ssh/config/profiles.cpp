/*
 * Checks saved SSH profiles against byte limits and Unicode rules, decoding UTF-8 one code point
 * at a time with small local helpers. `validate_connection` checks one profile and may rewrite its
 * name, `validate_connections` runs it over a list and then checks id uniqueness, and
 * `upsert_connection` replaces or appends a profile before checking the whole list again.
 * `duplicate_connection` builds a fresh copy under a new id. Every check returns at its first
 * failure with a fixed message.
 */
#include "ssh/config/profiles.hpp"

#include <set>

#include "util/white_space.hpp"

namespace ssh::config {
namespace {

constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxUsernameBytes = 128;
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxPathBytes = 4096;
// Timeouts are held in milliseconds, so 1000..60000 is the "1 to 60 seconds" named in the message.
constexpr std::uint32_t kMinTimeoutMs = 1000;
constexpr std::uint32_t kMaxTimeoutMs = 60000;

// Decodes the code point at `i` (valid UTF-8 assumed) and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the number of continuation bytes; for "é" (0xC3 0xA9) extra is 1, cp
  // starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  int extra = b < 0x80 ? 0 : b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1f) : extra == 2 ? (b & 0x0f) : (b & 0x07);
  ++i;
  // Stops at the end of the text, so a truncated sequence never reads past it.
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return cp;
}

// The last code point of a non-empty text.
char32_t last_code_point(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  return next_code_point(s, start);
}

// C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_control(next_code_point(s, i))) return true;
  }
  return false;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (util::is_white_space(next_code_point(s, i))) return true;
  }
  return false;
}

bool trims_to_empty(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!util::is_white_space(next_code_point(s, i))) return false;
  }
  return true;
}

// `p.front()` needs a non-empty text; the only caller checks for empty first.
bool valid_remote_start(std::string_view p) { return p.front() == '/' || p == "~" || p.substr(0, 2) == "~/"; }

}  // namespace

bool valid_text(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  std::size_t first = 0;
  // Only the first and last code points are checked, so white space inside the text (as in "my
  // server") is allowed.
  if (util::is_white_space(next_code_point(text, first)) || util::is_white_space(last_code_point(text))) return false;
  return !has_control(text);
}

util::Status validate_connection(SshConnection& c) {
  if (c.id == util::Uuid{}) return util::err("无效的连接 ID");
  // A host also may not contain white space anywhere.
  if (!valid_text(c.host, kMaxHostBytes) || has_white_space(c.host)) return util::err("无效的 SSH 主机");
  if (!valid_text(c.username, kMaxUsernameBytes)) return util::err("无效的 SSH 用户名");
  // The generated name is checked like any other, so a username and host whose combined bytes pass
  // 256 still fail here.
  if (trims_to_empty(c.name)) c.name = c.username + "@" + c.host;
  if (!valid_text(c.name, kMaxNameBytes)) return util::err("无效的 SSH 连接名称");
  // Only zero is refused here; the port field's own type sets the upper bound.
  if (c.port == 0) return util::err("SSH 端口必须在 1 到 65535 之间");
  if (c.connect_timeout_ms < kMinTimeoutMs || c.connect_timeout_ms > kMaxTimeoutMs) {
    return util::err("SSH 连接超时必须在 1 到 60 秒之间");
  }
  // Auth and key path must agree: key auth needs a path, and password auth must have none.
  if (!c.private_key_path && c.auth == SshAuth::kPrivateKey) return util::err("请选择私钥文件");
  if (c.private_key_path && c.auth == SshAuth::kPassword) return util::err("密码认证不能指定私钥路径");
  if (c.private_key_path) {
    const std::string& p = *c.private_key_path;
    // The key path must be an absolute local path.
    if (p.empty() || p.front() != '/' || p.size() > kMaxPathBytes) return util::err("无效的私钥路径");
  }
  if (c.initial_remote_path) {
    const std::string& p = *c.initial_remote_path;
    // The remote path must be "~", or begin with "/" or "~/".
    if (p.empty() || p.size() > kMaxPathBytes || !valid_remote_start(p) || has_control(p)) {
      return util::err("无效的初始远程目录");
    }
  }
  return {};
}

util::Status validate_connections(std::vector<SshConnection>& connections) {
  // The count is checked before any per-profile work.
  if (connections.size() > kMaxConnections) return util::err("SSH 连接数量超过 200 个");
  std::set<util::Uuid> seen;
  for (auto& c : connections) {
    // Validation may rewrite names in place, so profiles before a failing one can already have
    // changed.
    if (auto ok = validate_connection(c); !ok) return ok;
    // A duplicate is reported at its second occurrence, and only after that profile passed its own
    // checks.
    if (!seen.insert(c.id).second) return util::err("SSH 连接 ID 重复");
  }
  return {};
}

util::Result<std::pair<std::vector<SshConnection>, SshConnection>> upsert_connection(
    const std::vector<SshConnection>& current, SshConnection connection) {
  if (auto ok = validate_connection(connection); !ok) return util::err(ok.error());
  // Any flag the caller sent is dropped; it is true only when copied from the stored profile.
  connection.credential_saved = false;
  for (const auto& stored : current) {
    // A profile whose auth changed starts with no saved credential.
    if (stored.id == connection.id && stored.auth == connection.auth) {
      connection.credential_saved = stored.credential_saved;
      break;
    }
  }
  // Works on a copy, so `current` is unchanged when any check fails.
  std::vector<SshConnection> next = current;
  bool replaced = false;
  for (auto& stored : next) {
    if (stored.id == connection.id) {
      stored = connection;
      replaced = true;
      break;
    }
  }
  if (!replaced) next.push_back(connection);
  // The whole list is checked again, which refuses an append that would make 201 profiles.
  if (auto ok = validate_connections(next); !ok) return util::err(ok.error());
  return std::make_pair(std::move(next), std::move(connection));
}

SshConnection duplicate_connection(const SshConnection& connection) {
  SshConnection copy = connection;
  // A fresh random id, so the copy never collides with the original.
  copy.id = util::Uuid::v4();
  copy.credential_saved = false;
  copy.last_used_at.reset();
  return copy;
}

}  // namespace ssh::config
