#pragma once
// The server a PostgreSQL or MySQL command talks to, as the interface sends it in the
// argument "config". Read by the strict record decoder: unknown keys are ignored, a key
// given twice is refused, and the record may also come as an array of its values in
// declaration order. The records live for one command and are never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record/record.hpp"

namespace commands {

struct MysqlSsl {
  bool enabled = false;
  std::string ca_path;
  std::string cert_path;
  std::string key_path;
  // False accepts any server certificate and any host name.
  bool reject_unauthorized = true;

  static constexpr std::string_view kRecordName = "MysqlSsl";
  static constexpr record::Unknown kUnknown = record::Unknown::kIgnore;
  static constexpr bool kArrayForm = true;
  template <class F>
  static void fields(F& f, MysqlSsl& r) {
    f.defaulted("enabled", r.enabled);
    f.defaulted("ca_path", r.ca_path);
    f.defaulted("cert_path", r.cert_path);
    f.defaulted("key_path", r.key_path);
    f.defaulted("reject_unauthorized", r.reject_unauthorized);
  }
};

// The seven fields both engines share; each engine checks the values itself.
template <class Self>
struct ServerConfigFields {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;  // may be empty
  std::string database;  // empty: the server's default
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<MysqlSsl> ssl;  // nullopt: TLS off

  static constexpr record::Unknown kUnknown = record::Unknown::kIgnore;
  static constexpr bool kArrayForm = true;
  template <class F>
  static void fields(F& f, Self& r) {
    f.required("host", r.host);
    f.required("port", r.port);
    f.required("user", r.user);
    f.required("password", r.password);
    f.defaulted("database", r.database);
    f.optional("connect_timeout_ms", r.connect_timeout_ms);
    f.optional("ssl", r.ssl);
  }
};

struct PostgresConfig : ServerConfigFields<PostgresConfig> {
  static constexpr std::string_view kRecordName = "PostgresConfig";
};

struct MysqlConfig : ServerConfigFields<MysqlConfig> {
  static constexpr std::string_view kRecordName = "MysqlConfig";
};

// TLS settings that are in effect: "ssl" present with "enabled" true.
template <class Config>
const MysqlSsl* enabled_tls(const Config& config) {
  return config.ssl && config.ssl->enabled ? &*config.ssl : nullptr;
}

}  // namespace commands
