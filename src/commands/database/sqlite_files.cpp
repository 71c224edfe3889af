#include "commands/database/sqlite_files.hpp"

#include <sys/stat.h>

#include <chrono>

#include "commands/database/sql_gate.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace {

namespace sq = store::sqlite;

constexpr const char* kVersionSql = "SELECT sqlite_version()";
constexpr const char* kTableCountSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%'";
constexpr const char* kTableListSql =
    "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' ORDER BY name";
constexpr std::size_t kMaxTableNameBytes = 256;

bool is_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// SQLite reads a name beginning "file:" as a URI (this build enables URI names
// globally, whatever the open flags say) and ":memory:" as an in-memory database. "./"
// in front of a relative name names the same file and neither.
std::string plain_file_name(const std::string& path) {
  if (path.starts_with('/')) return path;
  return "./" + path;
}

// A prepared statement; `error` is the text for a failure, from sqlite_error_message.
util::Result<sq::Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  sq::Stmt stmt(raw);
  if (rc != SQLITE_OK) return util::err(sqlite_error_message(db, rc));
  return stmt;
}

// The first column of the first row of a fixed statement.
util::Result<sq::Stmt> first_row(sqlite3* db, const char* sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt;
  if (!*stmt) return util::err("SQL text holds no statement");
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return util::err("query returned no rows");
  if (rc != SQLITE_ROW) return util::err(sqlite_error_message(db, rc));
  return stmt;
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  const auto* p = sqlite3_column_text(stmt, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

std::string_view column_bytes(sqlite3_stmt* stmt, int col, bool as_text) {
  const void* p = as_text ? static_cast<const void*>(sqlite3_column_text(stmt, col)) : sqlite3_column_blob(stmt, col);
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))};
}

// The value's storage class decides the cell; the bytes are SQLite's own buffer, so
// only the kept part is copied.
DatabaseCell sqlite_cell(sqlite3_stmt* stmt, int col, std::uint64_t& budget) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return scalar_cell(std::to_string(sqlite3_column_int64(stmt, col)), true, budget);
    case SQLITE_FLOAT:
      return scalar_cell(plain_decimal(sqlite3_column_double(stmt, col)), true, budget);
    case SQLITE_TEXT:
      return text_or_blob_cell(column_bytes(stmt, col, true), budget);
    case SQLITE_BLOB:
      return blob_cell(column_bytes(stmt, col, false), budget);
    default:
      return DatabaseCell{};
  }
}

// The name a target written as "t", [t], `t` or 't' stands for.
std::string unquoted_name(std::string_view written) {
  if (written.size() < 2) return std::string(written);
  const char open = written.front();
  const char close = open == '[' ? ']' : open;
  if ((open != '"' && open != '`' && open != '\'' && open != '[') || written.back() != close) {
    return std::string(written);
  }
  std::string name;
  std::string_view inner = written.substr(1, written.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    name += inner[i];
    if (open != '[' && inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
  }
  return name;
}

// Whether the target's schema may make an UPDATE delete other rows: a constraint
// declared ON CONFLICT REPLACE removes the rows a changed key collides with. Looked for
// as the word REPLACE anywhere in the table's definition; a table that cannot be found
// counts as such too.
bool may_replace_rows(sqlite3* db, std::string_view table) {
  auto stmt = prepare(db, "SELECT sql FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE");
  if (!stmt || !*stmt) return true;
  const std::string name = unquoted_name(table);
  sqlite3_bind_text(stmt->get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return true;
  std::string definition = column_text(stmt->get(), 0);
  for (char& c : definition) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  for (std::size_t at = definition.find("replace"); at != std::string::npos; at = definition.find("replace", at + 1)) {
    const std::size_t end = at + 7;
    if ((at == 0 || !name_char(definition[at - 1])) && (end == definition.size() || !name_char(definition[end]))) {
      return true;
    }
  }
  return false;
}

// Stops the count statement once its time is up (SQLite then answers an interrupt).
int stop_after_deadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

std::string sqlite_error_message(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT) return std::string(database_queries::kCancelled);
  return sq::error_text(db, rc);
}

util::Result<sq::Db> database_connection(const std::string& path, SqliteMode mode) {
  if (!is_regular_file(path)) return util::err("数据库文件不存在");
  // No SQLITE_OPEN_CREATE: a file removed since the check is not created again.
  const int flags = mode == SqliteMode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  auto db = sq::open(plain_file_name(path), flags);
  if (!db) return util::err("无法打开 SQLite 数据库：" + db.error());
  sqlite3_extended_result_codes(db->get(), 1);
  sqlite3_busy_timeout(db->get(), kSqliteBusyTimeoutMs);
  // SQL runs inside this program: no loading of libraries and no two-argument
  // fts3_tokenizer(), which would install a code pointer taken from the statement.
  sqlite3_db_config(db->get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db->get(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  return db;
}

util::Result<std::string> test_sqlite(const std::string& path) {
  auto db = database_connection(path, SqliteMode::kReadOnly);
  if (!db) return util::err(std::move(db).error());
  auto version = first_row(db->get(), kVersionSql);
  if (!version) return util::err("无法读取 SQLite 版本：" + version.error());
  const std::string version_text = column_text(version->get(), 0);
  auto count = first_row(db->get(), kTableCountSql);
  if (!count) return util::err("无法统计表和视图：" + count.error());
  return "SQLite " + version_text + " · " + std::to_string(sqlite3_column_int64(count->get(), 0)) + " 张表";
}

util::Result<std::vector<std::string>> sqlite_tables(const std::string& path) {
  auto db = database_connection(path, SqliteMode::kReadOnly);
  if (!db) return util::err(std::move(db).error());
  auto stmt = prepare(db->get(), kTableListSql);
  if (!stmt) return util::err(std::move(stmt).error());
  std::vector<std::string> names;
  while (true) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return names;
    if (rc != SQLITE_ROW) return util::err(sqlite_error_message(db->get(), rc));
    names.push_back(column_text(stmt->get(), 0));
  }
}

util::Result<std::vector<DatabaseColumn>> sqlite_columns(const std::string& path, const std::string& table) {
  if (table.empty() || table.size() > kMaxTableNameBytes || table.find('\0') != std::string::npos) {
    return util::err("表名无效");
  }
  auto db = database_connection(path, SqliteMode::kReadOnly);
  if (!db) return util::err(std::move(db).error());
  std::string quoted = "\"";
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  auto stmt = prepare(db->get(), "PRAGMA table_info(" + quoted + "\")");
  if (!stmt) return util::err(std::move(stmt).error());
  std::vector<DatabaseColumn> columns;
  while (true) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return columns;
    if (rc != SQLITE_ROW) return util::err(sqlite_error_message(db->get(), rc));
    sqlite3_stmt* row = stmt->get();
    if (sqlite3_column_text(row, 1) == nullptr) return util::err(sqlite_error_message(db->get(), SQLITE_MISMATCH));
    columns.push_back({column_text(row, 1), column_text(row, 2), sqlite3_column_int64(row, 3) == 0,
                       sqlite3_column_int64(row, 5) > 0});
  }
}

util::Result<DatabaseQueryOutput> sqlite_query_registered(const std::string& path, const std::string& sql,
                                                          bool confirmed,
                                                          database_queries::Registration* registration) {
  auto classified = gate(SqlEngine::Sqlite, sql, confirmed);
  if (!classified) return util::err(std::move(classified).error());
  const bool is_write = classified->kind == SqlKind::Write;
  if (registration && registration->is_cancelled()) return util::err(std::string(database_queries::kCancelled));

  auto opened = database_connection(path, is_write ? SqliteMode::kReadWrite : SqliteMode::kReadOnly);
  if (!opened) return util::err(std::move(opened).error());
  sq::Db db = std::move(*opened);
  database_queries::FinishOnExit finish_first(registration);
  if (registration) {
    if (auto st = registration->activate_sqlite(db.get()); !st) return util::err(std::move(st).error());
  }

  // Only the first statement is compiled; the gate has made sure nothing but a ";" and
  // comments can follow it.
  auto prepared = prepare(db.get(), util::trim_white_space(sql));
  if (!prepared) return util::err(std::move(prepared).error());
  sq::Stmt stmt = std::move(*prepared);
  if (!stmt) return RowCollector().finish({}, is_write ? std::optional<std::uint64_t>(0) : std::nullopt);
  if (const int needed = sqlite3_bind_parameter_count(stmt.get()); needed > 0) {
    return util::err("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(needed));
  }

  const int n = sqlite3_column_count(stmt.get());
  std::vector<std::string> columns;
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(stmt.get(), c);
    columns.emplace_back(name ? name : "");
  }
  RowCollector collector;
  bool collecting = true;
  while (true) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return util::err(sqlite_error_message(db.get(), rc));
    collecting = collecting && collector.begin_row();
    if (!collecting) {
      // A read stops at the first row it cannot keep. A write with RETURNING has done
      // its work already; it is stepped to its end (rows dropped) so that SQLite counts
      // the rows it changed.
      if (is_write) continue;
      break;
    }
    for (int c = 0; c < n; ++c) collector.add_cell(sqlite_cell(stmt.get(), c, collector.budget()));
    collector.end_row();
  }
  // A cancel that arrived as the last step ended found nothing to interrupt; a read
  // answers as cancelled all the same, a write keeps its result because it happened.
  if (!is_write && registration && registration->is_cancelled()) {
    return util::err(std::string(database_queries::kCancelled));
  }
  std::optional<std::uint64_t> affected;
  if (is_write) affected = static_cast<std::uint64_t>(sqlite3_changes64(db.get()));
  return std::move(collector).finish(std::move(columns), affected);
}

util::Result<WriteCount> sqlite_write_count(const std::string& path, const std::string& sql) {
  // The deadline outlives the connection whose progress handler reads it.
  auto deadline = std::chrono::steady_clock::now();
  std::optional<sq::Db> db;
  // A count statement is only asked for when the gate found the target.
  auto classified = classify_statement(SqlEngine::Sqlite, sql);
  const std::string table = classified && classified->table ? *classified->table : std::string();
  return write_count(SqlEngine::Sqlite, sql,
                     [&](std::string_view count_sql) -> util::Result<std::optional<std::uint64_t>> {
                       auto opened = database_connection(path, SqliteMode::kReadOnly);
                       if (!opened) return util::err(std::move(opened).error());
                       db.emplace(std::move(*opened));
                       deadline = std::chrono::steady_clock::now() + kWriteCountTimeLimit;
                       sqlite3_progress_handler(db->get(), 1000, &stop_after_deadline, &deadline);
                       const std::optional<std::uint64_t> none;
                       if (may_replace_rows(db->get(), table)) return none;
                       auto stmt = prepare(db->get(), count_sql);
                       if (!stmt || !*stmt || sqlite3_bind_parameter_count(stmt->get()) > 0) return none;
                       if (sqlite3_step(stmt->get()) != SQLITE_ROW) return none;
                       const sqlite3_int64 n = sqlite3_column_int64(stmt->get(), 0);
                       if (sqlite3_column_type(stmt->get(), 0) != SQLITE_INTEGER || n < 0) return none;
                       return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
                     });
}

}  // namespace commands
