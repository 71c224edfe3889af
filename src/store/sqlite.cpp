#include "store/sqlite.hpp"

#include <climits>
#include <utility>

namespace store::sqlite {

std::string error_text(sqlite3* db, int rc) {
  // The connection's message is the precise one ("no such table: x"), but calls
  // such as sqlite3_bind_text64 can fail without recording it there.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

util::Result<Db> open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) return util::err(sqlite3_errstr(SQLITE_CANTOPEN));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);  // owned before the check: a failed open still hands back a handle
  if (rc != SQLITE_OK) return util::err(error_text(db.get(), rc));
  return db;
}

util::Status exec(sqlite3* db, const char* sql) {
  char* raw_msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw_msg);
  std::unique_ptr<char, CFree<&sqlite3_free>> msg(raw_msg);
  if (rc == SQLITE_OK) return {};
  return util::err(msg ? std::string(msg.get()) : error_text(db, rc));
}

util::Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql, std::string_view* rest) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return util::err(sqlite3_errstr(SQLITE_TOOBIG));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return util::err(error_text(db, rc));
  if (rest != nullptr) {
    *rest = tail != nullptr ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view{};
  }
  if (!stmt) return util::err("SQL text holds no statement");
  return Statement(db, std::move(stmt));
}

util::Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return util::err(error_text(db_, rc));
}

util::Status Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind SQL NULL instead of an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

util::Status Statement::bind_text_in_place(int index, std::string_view value) {
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

util::Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

util::Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }

util::Result<Step> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return Step::kRow;
  if (rc == SQLITE_DONE) return Step::kDone;
  return util::err(error_text(db_, rc));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_.get(), col);
  return name != nullptr ? name : "";
}

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_.get(), col)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

std::string Statement::column_text(int col) const {
  // The pointer first, then the length: that order gives the length of the text
  // form (the other order may measure a blob and then convert it).
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_.get(), col); }

std::string Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_.get()) != 0; }

util::Result<Transaction> Transaction::begin(sqlite3* db) {
  if (auto st = exec(db, "BEGIN DEFERRED"); !st) return util::err(std::move(st).error());
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    abandon();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { abandon(); }

void Transaction::abandon() noexcept {
  sqlite3* db = std::exchange(db_, nullptr);
  // Some errors (a full disk, an interrupt) make SQLite roll back on its own; a
  // ROLLBACK then would only fail.
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
}

util::Status Transaction::commit() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr) return util::err("cannot commit - no transaction is active");
  auto st = exec(db, "COMMIT");
  // A busy COMMIT leaves the transaction open; the caller has given up on it.
  if (!st && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
  return st;
}

util::Status Transaction::rollback() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr || sqlite3_get_autocommit(db) != 0) return {};
  return exec(db, "ROLLBACK");
}

}  // namespace store::sqlite
