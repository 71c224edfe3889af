#pragma once
// Opening one PostgreSQL connection for one Database tool command, on libpq. Blocking:
// call only on the blocking pool.
//
// The connection is exactly the one the user described: parameters go through
// PQconnectdbParams without expanding the database name into a connection string,
// every setting libpq would otherwise take from a PG* environment variable is given
// explicitly, and no file under ~/.postgresql or the password file is consulted.
// sslmode is always set; with TLS enabled a server that does not offer TLS is refused.

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "commands/database/server_config.hpp"
#include "util/c_handle.hpp"
#include "util/result.hpp"

namespace commands {

using PgConn = std::unique_ptr<PGconn, util::CFree<&PQfinish>>;
using PgResult = std::unique_ptr<PGresult, util::CFree<&PQclear>>;

inline constexpr const char* kPostgresApplicationName = "Kavo Velto";
inline constexpr std::uint64_t kDefaultConnectTimeoutMs = 10000;

// Checks the settings, prepares the TLS material and connects. Errors carry the texts
// of the Database tool ("PostgreSQL 主机和用户名不能为空", "无法连接 PostgreSQL：{}", ...).
util::Result<PgConn> postgres_connection(const PostgresConfig& config);

// True when the statement ended with SQLSTATE 57014 (query_canceled): a cancel request
// or the statement's time limit stopped it.
bool is_query_canceled(const PGresult* result);

// "查询已取消" for SQLSTATE 57014 (query_canceled), else libpq's text for the error.
std::string postgres_error_message(const PGresult* result, const PGconn* conn);

// Runs a fixed or bound statement through the extended protocol (one command at most),
// text results. nullptr result on a libpq failure without a result object.
PgResult postgres_exec(PGconn* conn, const char* sql, int n_params = 0, const char* const* params = nullptr);

// True when `result` finished with PGRES_COMMAND_OK or PGRES_TUPLES_OK.
bool postgres_ok(const PGresult* result);

}  // namespace commands
