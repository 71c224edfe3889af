/*
 * Declares the saved-profile record and the file root that holds them, along with the record
 * readers for their UUID, auth and timestamp fields. Each record lists its keys in fields(),
 * marked required or optional, and a generic record decoder walks that list to fill the struct.
 * to_json writes the same keys by hand for output.
 */
#pragma once
// The saved SSH profile and the root of "connections.json". Reading refuses unknown
// keys and enforces the required ones; writing emits all eleven keys in this order,
// absent optional values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"
#include "ssh/config/timestamp.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace ssh::config {

enum class SshAuth { kPassword, kPrivateKey };

const char* to_string(SshAuth auth);  // "password" / "private_key"

struct SshConnection {
  util::Uuid id;
  std::string name;
  std::string host;
  // Zero is only the default-constructed value; a decoded profile always has the port read from
  // its required key.
  std::uint16_t port = 0;
  std::string username;
  SshAuth auth = SshAuth::kPassword;
  std::optional<std::string> private_key_path;
  bool credential_saved = false;
  std::optional<std::string> initial_remote_path;
  std::uint32_t connect_timeout_ms = 0;
  std::optional<UtcTimestamp> last_used_at;

  static constexpr std::string_view kRecordName = "SshConnection";
  // Keys not listed in fields() make decoding fail rather than being dropped.
  static constexpr record::Unknown kUnknown = record::Unknown::kRefuse;
  template <class F>
  static void fields(F& f, SshConnection& r) {
    f.required("id", r.id);
    f.required("name", r.name);
    f.required("host", r.host);
    f.required("port", r.port);
    f.required("username", r.username);
    f.required("auth", r.auth);
    f.optional("private_key_path", r.private_key_path);
    f.required("credential_saved", r.credential_saved);
    f.optional("initial_remote_path", r.initial_remote_path);
    f.required("connect_timeout_ms", r.connect_timeout_ms);
    f.optional("last_used_at", r.last_used_at);
  }
  // The defaulted equality compares every field, last_used_at included.
  friend bool operator==(const SshConnection&, const SshConnection&) = default;
};

struct ConnectionFile {
  // Decoding accepts any number here; parse_connections then refuses any version other than 1.
  std::uint32_t version = 0;
  std::vector<SshConnection> connections;

  static constexpr std::string_view kRecordName = "ConnectionFile";
  static constexpr record::Unknown kUnknown = record::Unknown::kRefuse;
  template <class F>
  static void fields(F& f, ConnectionFile& r) {
    f.required("version", r.version);
    f.required("connections", r.connections);
  }
};

util::Json to_json(const SshConnection& connection);

}  // namespace ssh::config

namespace record {

// These specializations provide only read; writing these types goes through to_json.
template <>
struct Value<util::Uuid> {
  static util::Uuid read(const Json& v);
};
template <>
struct Value<ssh::config::SshAuth> {
  static ssh::config::SshAuth read(const Json& v);
};
template <>
struct Value<ssh::config::UtcTimestamp> {
  static ssh::config::UtcTimestamp read(const Json& v);
};

}  // namespace record
