#pragma once
// The settings of one MySQL connection, built from the interface's MysqlConfig and
// checked before anything connects. Pure; free of libmariadb, so any file may use it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/database/server_config.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::uint64_t kMysqlDefaultConnectTimeoutMs = 10000;
// A statement's result must start arriving within this long; it bounds a query that
// nobody cancels and a server that silently went away.
inline constexpr std::chrono::seconds kMysqlReadTimeout{3600};
inline constexpr std::chrono::seconds kMysqlWriteTimeout{60};
// The cancel connection only sends KILL QUERY, which answers at once.
inline constexpr std::chrono::seconds kMysqlKillTimeout{30};

struct MysqlTlsOptions {
  std::string ca_path;    // empty: the system's roots
  std::string cert_path;  // both or neither
  std::string key_path;
  bool verify = true;  // chain and host name
};

// The connection a MysqlConfig describes, checked and trimmed. Copyable, so the cancel
// of a query can open a second connection with the same settings.
struct MysqlOptions {
  std::string host;  // trimmed
  std::uint16_t port = 0;
  std::string user;  // as given: MySQL user names may carry spaces
  std::string password;
  std::optional<std::string> database;  // trimmed, when not blank
  std::uint64_t connect_timeout_ms = kMysqlDefaultConnectTimeoutMs;
  std::optional<MysqlTlsOptions> tls;
  std::chrono::seconds read_timeout = kMysqlReadTimeout;
  std::chrono::seconds write_timeout = kMysqlWriteTimeout;
};

// Errors: "MySQL 主机和用户名不能为空", "MySQL 连接参数过长". Pure.
util::Result<MysqlOptions> mysql_options(const MysqlConfig& config);

}  // namespace commands
