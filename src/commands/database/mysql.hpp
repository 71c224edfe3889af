#pragma once
// The Database tool's MySQL and MariaDB work: connection test, table and column
// listings, bounded queries and row estimates. Every function opens fresh connections,
// blocks on them and closes them: call only on the blocking pool.
//
// Statements go over the text protocol exactly as typed, one per call: the connection
// never enables multi-statement text, so a statement the gate's lexer misreads as one
// can never run as two. Reads run on a session whose transactions are all read-only.

#include <optional>
#include <string>
#include <vector>

#include "commands/database/query_result.hpp"
#include "commands/database/row_estimate.hpp"
#include "commands/database/server_config.hpp"
#include "database_queries/database_queries.hpp"
#include "util/result.hpp"

namespace commands {

// Gate, connect (read-only for a read), send the statement, stream its rows
// (mysql_use_result) and keep what the result limits allow; everything after is read
// and dropped. With a registration the statement can be cancelled by KILL QUERY from a
// second connection ("查询已取消"); the registration is finished before the connection
// closes.
util::Result<DatabaseQueryOutput> mysql_query_registered(const MysqlConfig& config, const std::string& sql,
                                                         bool confirmed, database_queries::Registration* registration);

// "MySQL {major}.{minor}.{patch}", or with a database "… · {n} 张表" / "… · {n}+ 张表".
util::Result<std::string> test_mysql(const MysqlConfig& config);

// Table and view names of the database, in the server's order, at most 500.
util::Result<std::vector<std::string>> mysql_tables(const MysqlConfig& config);

// The columns of `table` as DESCRIBE gives them.
util::Result<std::vector<DatabaseColumn>> mysql_columns(const MysqlConfig& config, const std::string& table);

// The estimated row count of a confirmed UPDATE or DELETE, or a note.
util::Result<WriteCount> mysql_write_count(const MysqlConfig& config, const std::string& sql);

}  // namespace commands
