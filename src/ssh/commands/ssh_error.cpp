/*
 * Builds SshError values from each layer's error types, serializes them for the interface, and
 * holds the window and id checks that the commands share.
 */
#include "ssh/commands/ssh_error.hpp"

#include "ssh/session/transport_error.hpp"

namespace ssh::commands {

// Keeps the credential error's own code and text, with no details.
SshError SshError::credential(const credentials::CredentialError& e) {
  return SshError{e.code(), e.text(), std::nullopt};
}

SshError SshError::host(const known_hosts::HostKeyError& e) {
  // The code comes from session::host_key_code. Details are attached only for a changed key, and
  // they carry both fingerprints.
  SshError out{session::host_key_code(e), std::string(e.text()), std::nullopt};
  if (e.kind == known_hosts::HostKeyError::Kind::Changed) {
    // Sorted key order, as the interface's other generic values are.
    util::Json details = util::Json::object();
    details["new_fingerprint_sha256"] = e.new_fingerprint_sha256;
    details["old_fingerprint_sha256"] = e.old_fingerprint_sha256;
    out.details = std::move(details);
  }
  return out;
}

// Session errors always use the "config" code with the session error's text.
SshError SshError::session(session::SessionError e) { return config(std::string(session::text(e))); }

util::Json SshError::to_json() const {
  util::Json out = util::Json::object();
  out["code"] = code;
  out["context"] = context;
  // Absent details are sent as null, so the key is always present.
  out["details"] = details ? *details : util::Json(nullptr);
  return out;
}

lib::Reply to_reply(SshResult<util::Json> result) {
  if (!result) return util::Err<util::Json>{result.error().to_json()};
  return std::move(*result);
}

lib::TextReply to_reply(SshResult<lib::JsonText> result) {
  if (!result) return util::Err<util::Json>{result.error().to_json()};
  return std::move(*result);
}

SshResult<> require_ssh_window(std::string_view window) {
  // An exact comparison, so no other window name passes.
  if (window != kSshWindow) return util::err(SshError::config("SSH 命令只能从 SSH 工具窗口调用"));
  return {};
}

SshResult<util::Uuid> parse_id(std::string_view text) {
  auto id = util::Uuid::parse(text);
  if (!id) return util::err(SshError::config("无效的连接 ID"));
  return *id;
}

}  // namespace ssh::commands
