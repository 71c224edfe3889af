#pragma once
// The Database tool's PostgreSQL work: connection test, table and column listings,
// bounded queries and row estimates. Every function opens one fresh connection, blocks
// on it and closes it: call only on the blocking pool.
//
// User text reaches the server only through the extended protocol (prepare / bind /
// execute), which refuses a text holding several commands, so a statement the gate's
// lexer misreads as one can never run as two.

#include <optional>
#include <string>
#include <vector>

#include "commands/database/query_result.hpp"
#include "commands/database/row_estimate.hpp"
#include "commands/database/server_config.hpp"
#include "database_queries/database_queries.hpp"
#include "util/result.hpp"

namespace commands {

// Gate, connect, run the statement (reads between "BEGIN READ ONLY" and "ROLLBACK"),
// stream every row and keep what the result limits allow. With a registration the
// statement can be cancelled ("查询已取消"); the registration is finished before the
// connection closes.
util::Result<DatabaseQueryOutput> postgres_query_registered(const PostgresConfig& config, const std::string& sql,
                                                            bool confirmed,
                                                            database_queries::Registration* registration);

// "PostgreSQL {version}" or "PostgreSQL {version} · {n} 张表".
util::Result<std::string> test_postgres(const PostgresConfig& config);

// Table and view names of the current schema, in name order, at most 500.
util::Result<std::vector<std::string>> postgres_tables(const PostgresConfig& config);

// Columns of `table` in the current schema, in ordinal order; [] for an unknown table.
util::Result<std::vector<DatabaseColumn>> postgres_columns(const PostgresConfig& config, const std::string& table);

// The estimated row count of a confirmed UPDATE or DELETE, or a note.
util::Result<WriteCount> postgres_write_count(const PostgresConfig& config, const std::string& sql);

}  // namespace commands
