/*
 * Writes a profile as a JSON object with every key present and supplies the record readers for
 * UUIDs, the auth kind and UTC timestamps. The readers accept the forms that to_json writes.
 */
#include "ssh/config/connection.hpp"

namespace ssh::config {

// Any value other than kPrivateKey gives "password"; the two strings are the ones the SshAuth
// reader accepts.
const char* to_string(SshAuth auth) { return auth == SshAuth::kPrivateKey ? "private_key" : "password"; }

util::Json to_json(const SshConnection& c) {
  // An absent optional is written as null rather than left out.
  auto optional_text = [](const std::optional<std::string>& s) { return s ? util::Json(*s) : util::Json(nullptr); };
  util::Json out = util::Json::object();
  out["id"] = c.id.to_string();
  out["name"] = c.name;
  out["host"] = c.host;
  out["port"] = c.port;
  out["username"] = c.username;
  out["auth"] = to_string(c.auth);
  out["private_key_path"] = optional_text(c.private_key_path);
  out["credential_saved"] = c.credential_saved;
  out["initial_remote_path"] = optional_text(c.initial_remote_path);
  out["connect_timeout_ms"] = c.connect_timeout_ms;
  // Timestamps are written with format_rfc3339_z and read back through parse_rfc3339.
  out["last_used_at"] = c.last_used_at ? util::Json(format_rfc3339_z(*c.last_used_at)) : util::Json(nullptr);
  return out;
}

}  // namespace ssh::config

namespace record {

// A non-string is reported as a wrong type; a string that does not parse as a UUID is reported as
// a wrong value.
util::Uuid Value<util::Uuid>::read(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a UUID string");
  auto id = util::Uuid::parse(v.get_ref<const std::string&>());
  if (!id) invalid_value(v, "a UUID string");
  return *id;
}

ssh::config::SshAuth Value<ssh::config::SshAuth>::read(const Json& v) {
  if (!v.is_string()) invalid_type(v, "enum SshAuth");
  const auto& s = v.get_ref<const std::string&>();
  if (s == "password") return ssh::config::SshAuth::kPassword;
  if (s == "private_key") return ssh::config::SshAuth::kPrivateKey;
  // Any other string throws a DecodeError that quotes the value.
  throw DecodeError{"unknown variant `" + s + "`, expected `password` or `private_key`"};
}

ssh::config::UtcTimestamp Value<ssh::config::UtcTimestamp>::read(const Json& v) {
  if (!v.is_string()) invalid_type(v, "an RFC 3339 date-time");
  auto t = ssh::config::parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) throw DecodeError{"invalid RFC 3339 date-time"};
  return *t;
}

}  // namespace record
