/*
 * Tests the thin SQLite wrappers over an in-memory database made fresh in SetUp for each test.
 * Failures carry SQLite's own error text, checked word for word; prepare can hand back the
 * unparsed tail of a multi-statement string; binds and column reads round-trip each storage class;
 * and a Transaction whose commit fails leaves the connection in autocommit mode with its writes
 * undone.
 */
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace store::sqlite {
namespace {

using namespace std::string_literals;

class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(*opened);
  }

  Statement prepare(std::string_view sql) {
    auto stmt = Statement::prepare(db_.get(), sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    return std::move(stmt).value();
  }

  Db db_;
};

TEST_F(SqliteTest, PrepareSplitsAndReportsSqliteText) {
  std::string_view rest;
  // Only the first statement is compiled; rest starts just after its semicolon, leading space
  // included.
  auto first = Statement::prepare(db_.get(), "SELECT 1; SELECT 2", &rest);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(rest, " SELECT 2");

  auto bad = Statement::prepare(db_.get(), "SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");

  // SQLite compiles nothing from empty, blank or comment-only text, and prepare reports that as a
  // failure rather than giving an empty statement.
  for (std::string_view blank : {"", "  ", "-- only a comment"}) {
    SCOPED_TRACE(blank);
    EXPECT_FALSE(Statement::prepare(db_.get(), blank).ok());
  }
}

TEST_F(SqliteTest, BindsAndReadsEveryType) {
  Statement stmt = prepare("SELECT ?, ?, ?, ?, x'00ff', 2.5");
  // The s literal keeps the embedded NUL, so the text must be bound by its length and not as a C
  // string.
  ASSERT_TRUE(stmt.bind_text(1, "a\0b"s));
  // A default string_view has no data and zero length, and must still bind as empty text, which
  // column_type confirms below.
  ASSERT_TRUE(stmt.bind_text(2, std::string_view{}));  // empty text, not NULL
  ASSERT_TRUE(stmt.bind_int64(3, -(1LL << 40)));
  ASSERT_TRUE(stmt.bind_null(4));
  // The statement has four parameters, so index 7 fails with SQLite's range message and the binds
  // already made stay in place.
  auto range = stmt.bind_int64(7, 1);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error(), "column index out of range");

  ASSERT_EQ(*stmt.step(), Step::kRow);
  EXPECT_EQ(stmt.column_count(), 6);
  EXPECT_EQ(stmt.column_type(0), ColumnType::kText);
  EXPECT_EQ(stmt.column_text(0), "a\0b"s);
  EXPECT_EQ(stmt.column_type(1), ColumnType::kText);
  EXPECT_EQ(stmt.column_text(1), "");
  EXPECT_EQ(stmt.column_type(2), ColumnType::kInteger);
  EXPECT_EQ(stmt.column_int64(2), -(1LL << 40));
  EXPECT_EQ(stmt.column_type(3), ColumnType::kNull);
  EXPECT_EQ(stmt.column_type(4), ColumnType::kBlob);
  EXPECT_EQ(stmt.column_blob(4), "\x00\xff"s);
  EXPECT_EQ(stmt.column_type(5), ColumnType::kFloat);
  EXPECT_DOUBLE_EQ(stmt.column_double(5), 2.5);
  EXPECT_EQ(*stmt.step(), Step::kDone);
  // A plain SELECT is read-only; the INSERT in the next test is not.
  EXPECT_TRUE(stmt.read_only());
}

TEST_F(SqliteTest, StepErrorsCarrySqliteText) {
  ASSERT_TRUE(exec(db_.get(), "CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT NOT NULL)"));
  Statement insert = prepare("INSERT INTO t(k, v) VALUES (?, ?)");
  EXPECT_FALSE(insert.read_only());
  ASSERT_TRUE(insert.bind_text(1, "k"));
  ASSERT_TRUE(insert.bind_null(2));
  auto step = insert.step();
  ASSERT_FALSE(step.ok());
  // The NOT NULL violation is only detected at step, not when the NULL is bound.
  EXPECT_EQ(step.error(), "NOT NULL constraint failed: t.v");

  auto st = exec(db_.get(), "INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no such table: missing");
}

TEST_F(SqliteTest, FailedCommitRollsBack) {
  ASSERT_TRUE(exec(db_.get(),
                   "PRAGMA foreign_keys=ON;"
                   "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                   "CREATE TABLE child(p INTEGER REFERENCES parent(id)"
                   " DEFERRABLE INITIALLY DEFERRED);"));
  {
    auto txn = Transaction::begin(db_.get());
    ASSERT_TRUE(txn.ok()) << txn.error();
    ASSERT_TRUE(exec(db_.get(), "INSERT INTO child VALUES (42)"));
    // A deferred constraint fails only at COMMIT, which leaves the transaction open.
    auto st = txn->commit();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "FOREIGN KEY constraint failed");
    // After the failed commit the wrapper no longer counts the transaction as open; the autocommit
    // check and the zero row count below show it was rolled back and the insert undone.
    EXPECT_FALSE(txn->active());
  }
  // A nonzero autocommit flag means the connection has no transaction open.
  EXPECT_NE(sqlite3_get_autocommit(db_.get()), 0);
  Statement count = prepare("SELECT count(*) FROM child");
  ASSERT_EQ(*count.step(), Step::kRow);
  EXPECT_EQ(count.column_int64(0), 0);
}

}  // namespace
}  // namespace store::sqlite
