#pragma once
// Small owners for SQLite handles, shared by the local store and by anything else
// that opens SQLite files. Every failure comes back as SQLite's own description of
// it (sqlite3_errmsg of the connection), with no prefix added here.
//
// Not thread-safe: a connection and its statements belong to one thread at a time
// (callers open connections with SQLITE_OPEN_NOMUTEX and guard them themselves).

#include <sqlite3.h>
#include "util/c_handle.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace store::sqlite {

using util::CFree;

// sqlite3_close_v2 never fails on a valid handle: with statements still open it
// defers the close until the last one is finalised, so a destructor is enough.
using Db = std::unique_ptr<sqlite3, CFree<&sqlite3_close_v2>>;
using Stmt = std::unique_ptr<sqlite3_stmt, CFree<&sqlite3_finalize>>;

// Opens `path` with `flags` (SQLITE_OPEN_*). A path holding a NUL byte is refused
// before SQLite sees it, since SQLite would silently open the truncated name.
util::Result<Db> open(const std::string& path, int flags);

// The text of the connection's last error, or of `rc` when the connection holds a
// different (stale) error.
std::string error_text(sqlite3* db, int rc);

// Runs one or more ';'-separated statements, discarding any rows.
util::Status exec(sqlite3* db, const char* sql);

enum class Step { kRow, kDone };
enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

// One prepared statement. Parameter indexes are 1-based (as in SQL "?"), column
// indexes 0-based. Column accessors are valid only after step() returned kRow.
class Statement {
 public:
  // Prepares the first statement of `sql`. When `rest` is given it receives the
  // unparsed remainder after that statement. SQL holding no statement at all
  // (empty, blanks or comments only) is an error.
  // REQUIRES: `db` outlives the statement.
  static util::Result<Statement> prepare(sqlite3* db, std::string_view sql, std::string_view* rest = nullptr);

  util::Status bind_text(int index, std::string_view value);
  // bind_text without SQLite's own copy: `value` must stay as it is until the statement
  // is stepped for the last time, reset or finalized.
  util::Status bind_text_in_place(int index, std::string_view value);
  util::Status bind_int64(int index, std::int64_t value);
  util::Status bind_null(int index);

  // Advances to the next row. After kDone or an error, a further step() starts
  // the statement over.
  util::Result<Step> step();

  int column_count() const;
  std::string column_name(int col) const;
  ColumnType column_type(int col) const;
  // SQLite's conversions apply: NULL reads as "" or 0, a number as its text.
  std::string column_text(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  // The raw bytes of a blob (or of a text value).
  std::string column_blob(int col) const;

  // True when the statement cannot change the database file by itself.
  bool read_only() const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  Statement(sqlite3* db, Stmt stmt) : db_(db), stmt_(std::move(stmt)) {}
  util::Status check_bind(int rc);

  sqlite3* db_;
  Stmt stmt_;
};

// A deferred transaction on one connection, rolled back unless committed.
// REQUIRES: the connection outlives the transaction, and no other transaction is
// opened on it until this one is finished.
class Transaction {
 public:
  static util::Result<Transaction> begin(sqlite3* db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits. When the commit fails, everything done since begin() is rolled back
  // and the commit's error is returned. Either way the transaction is finished.
  util::Status commit();
  // Rolls back and finishes the transaction.
  util::Status rollback();

  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  void abandon() noexcept;

  sqlite3* db_;  // null once finished
};

}  // namespace store::sqlite
