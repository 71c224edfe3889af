#pragma once
// The Database tool's SQLite engine: any existing database file the user picks, opened
// fresh for each command and closed before it answers. Files are never created; reads
// open the file read-only, only a confirmed write opens it for writing. Every
// connection has extended result codes and a busy time-out of 5 s, so a statement
// waits up to 5 s for another process's lock.
//
// All functions block (file I/O, lock waits, long scans): call them only on the
// blocking pool, never on the main thread.

#include <optional>
#include <string>
#include <vector>

#include "commands/database/query_result.hpp"
#include "commands/database/row_estimate.hpp"
#include "database_queries/database_queries.hpp"
#include "store/sqlite.hpp"
#include "util/result.hpp"

namespace commands {

enum class SqliteMode { kReadOnly, kReadWrite };

inline constexpr int kSqliteBusyTimeoutMs = 5000;

// Opens `path`, an existing regular file (symbolic links followed), else
// "数据库文件不存在". The path is a file name exactly as given: a relative name such as
// "file:a.db" or ":memory:" names a file in the working directory, never a URI or an
// in-memory database. Errors: "数据库文件不存在", "无法打开 SQLite 数据库：{}".
util::Result<store::sqlite::Db> database_connection(const std::string& path, SqliteMode mode);

// "查询已取消" for an interrupted statement, else SQLite's text for the error.
std::string sqlite_error_message(sqlite3* db, int rc);

// "SQLite {version} · {n} 张表".
util::Result<std::string> test_sqlite(const std::string& path);

// Table and view names in name order ("sqlite_" names left out), without a limit.
util::Result<std::vector<std::string>> sqlite_tables(const std::string& path);

// Columns of `table` in column order; [] for an unknown table. "表名无效" for an
// empty name, one over 256 bytes or one holding a zero byte (before opening the file).
util::Result<std::vector<DatabaseColumn>> sqlite_columns(const std::string& path, const std::string& table);

// Gates `sql`, opens the file in the mode the statement needs, runs its first
// statement and keeps what the result limits allow (reading stops at the first row not
// kept). With a registration the statement can be cancelled ("查询已取消"); the
// registration is finished before the connection closes.
util::Result<DatabaseQueryOutput> sqlite_query_registered(const std::string& path, const std::string& sql,
                                                          bool confirmed, database_queries::Registration* registration);

// The estimate of a confirmed UPDATE or DELETE. A count that fails, or that runs longer
// than kWriteCountTimeLimit, answers the note "影响行数无法预估"; only a failure to open
// the file is an error.
util::Result<WriteCount> sqlite_write_count(const std::string& path, const std::string& sql);

}  // namespace commands
