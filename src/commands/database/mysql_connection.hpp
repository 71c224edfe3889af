#pragma once
// Opening MySQL and MariaDB connections for the Database tool, on libmariadb. Blocking:
// call only on the blocking pool.
//
// Every connection is exactly the one the user described, over TCP: "localhost" would
// otherwise mean the Unix socket. No option file is read, multi-statement text is never
// enabled (the server refuses "a; b" as one syntax error), LOAD DATA LOCAL is off, and
// every network wait has a deadline: the connect timeout for connecting and the
// greeting, the read and write timeouts below for everything after. With TLS enabled
// the connection is TLS or it fails: a server that does not offer TLS is refused
// before any credential is sent.

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/database/mysql_options.hpp"
#include "util/c_handle.hpp"
#include "util/result.hpp"

namespace commands {

using MysqlConn = std::unique_ptr<MYSQL, util::CFree<&mysql_close>>;
using MysqlRes = std::unique_ptr<MYSQL_RES, util::CFree<&mysql_free_result>>;

inline constexpr const char* kMysqlReadOnlySql = "SET SESSION TRANSACTION READ ONLY";

// Server error codes the Database tool tells apart.
inline constexpr unsigned kMysqlQueryInterrupted = 1317;
inline constexpr unsigned kMysqlReadOnlyTransaction = 1792;
inline constexpr unsigned kMysqlUnknownThread = 1094;

// What libmariadb reported for a failed call.
struct MysqlClientError {
  unsigned code = 0;
  std::string text;
  // The connection attempt (TCP connect or the server's greeting) ran out of time.
  bool connect_timed_out = false;
};
MysqlClientError mysql_client_error(MYSQL* conn);

// "连接超时（{10 秒 | 500 毫秒}），请检查主机与端口：{text}" for a connect timeout, else
// "无法连接 MySQL：{text}".
std::string mysql_connect_error_message(const MysqlClientError& error, std::uint64_t timeout_ms);

// "查询已取消" (1317), the read-only refusal (1792), else the client's own text.
std::string mysql_error_message(const MysqlClientError& error);
inline std::string mysql_error_message(MYSQL* conn) { return mysql_error_message(mysql_client_error(conn)); }

// Connects with `options`; the error is the client's own report.
util::Result<MysqlConn, MysqlClientError> mysql_open(const MysqlOptions& options);

// mysql_options, then mysql_open; errors are the Database tool's texts.
util::Result<MysqlConn> mysql_connection(const MysqlConfig& config);
util::Result<MysqlConn> mysql_connection(const MysqlOptions& options);

// A connection whose every transaction is read-only ("SET SESSION TRANSACTION READ ONLY");
// the server then answers a data change with error 1792.
util::Result<MysqlConn> mysql_read_only_connection(const MysqlOptions& options);

}  // namespace commands
