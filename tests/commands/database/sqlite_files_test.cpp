// The SQLite engine on real database files in temporary folders, directly and through
// the commands as the window calls them.
#include "commands/database/sqlite_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/database/sql_gate.hpp"
#include "commands/database/statement_variants.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

// A test's own connection to a file, for setting up and for holding locks.
class Admin {
 public:
  // Failure to open is recorded with EXPECT rather than ASSERT, so the test goes on. sqlite3_open
  // creates a missing file, which is how empty.db and other.db come to exist further down.
  explicit Admin(const fs::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
  // The handle is closed only here, so writing `{ Admin(...).exec(...); }` as a block releases the
  // connection before the code under test opens the same file.
  ~Admin() { sqlite3_close(db_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;
  void exec(const std::string& sql) {
    char* msg = nullptr;
    // SQLite's own error text and the failing SQL are streamed into the failure message.
    // sqlite3_free is a no-op when msg stayed null.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << " in " << sql;
    sqlite3_free(msg);
  }
  // The first value of the first row as text, "" when there is none.
  std::string first(const std::string& sql) {
    std::string out;
    // The callback fills `out` only while it is still empty. The result is the first non-null
    // value in the first column, so a NULL in row one lets a later row supply the value. It
    // returns 0 because a nonzero return would abort sqlite3_exec with an error and fail the
    // EXPECT.
    auto keep = [](void* into, int n, char** values, char**) {
      if (n > 0 && values[0] && static_cast<std::string*>(into)->empty()) *static_cast<std::string*>(into) = values[0];
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), keep, &out, nullptr), SQLITE_OK) << sql;
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs the test in `dir` and goes back afterwards (relative names are the point).
class ScopedCwd {
 public:
  // old_ is initialised before the directory changes, and the destructor restores it even when an
  // assertion returns early from the test.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The value of a result, or the test fails and an empty one stands in for it.
template <class T>
T val_of(util::Result<T> r) {
  // The Result is taken by value so the payload can be moved out. On failure, the test is marked
  // failed and a default T lets the following comparisons run.
  if (r) return std::move(*r);
  ADD_FAILURE() << "failed: " << r.error();
  return T{};
}
template <class T>
std::string err_of(const util::Result<T>& r) {
  // The sentinel "<succeeded>" never matches an expected error, so a wrongly successful call shows
  // up readably in the failure output.
  return r ? std::string("<succeeded>") : r.error();
}

// Success and failure both become a single string, so one EXPECT_EQ can compare either against the
// expected JSON.
std::string dumped(const util::Result<DatabaseQueryOutput>& out) {
  return out ? util::dump_compact(to_json(*out)) : "error: " + out.error();
}

// A recursive count that keeps SQLite busy far longer than any test waits.
constexpr const char* kEndlessCount =
    "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT count(*) FROM c)";

// Each test gets a fresh temporary folder and a data.db file with the same fixed contents, so
// tests never see each other's writes.
class SqliteFiles : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT here stops the test before any path under an empty folder name is used.
    ASSERT_FALSE(tmp_.path().empty());
    file_ = (tmp_.path() / "data.db").string();
    // The connection lives only within SetUp and is closed before the test body opens the file.
    Admin admin(file_);
    // Later expectations depend on this schema. AUTOINCREMENT creates sqlite_sequence. The view
    // makes three listed names. The table and column names contain doubled quotes that the code
    // must quote back. The rows are id 1 ('一', 2.0, blob), id 2 (0.5) and id 3 (1e21).
    admin.exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, score REAL, raw BLOB);"
        "CREATE VIEW v AS SELECT name FROM t;"
        "CREATE TABLE \"we\"\"ird\"(\"a\"\"b\" INT);"
        "INSERT INTO t(name, score, raw) VALUES ('一', 2.0, x'00ff'), ('b', 0.5, NULL), ('c', 1e21, NULL);");
  }

  test_support::TempDir tmp_;
  std::string file_;
};

TEST_F(SqliteFiles, OpensExistingFilesOnlyAndNamesAsGiven) {
  const fs::path missing = tmp_.path() / "missing.db";
  // The four paths are a missing file, a directory, an empty string and a real path with a NUL
  // appended. All four must be reported as missing rather than opened or created.
  for (const std::string& path :
       {missing.string(), tmp_.path().string(), std::string(), file_ + std::string(1, '\0')}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(err_of(test_sqlite(path)), "数据库文件不存在");
    // Even a confirmed write reports the missing file, so no write path creates one.
    EXPECT_EQ(err_of(sqlite_query_registered(path, "delete from t", true, nullptr)), "数据库文件不存在");
  }
  // Unlike a plain sqlite3_open, neither check created the missing file.
  EXPECT_FALSE(fs::exists(missing));

  // "file:" and ":memory:" are plain file names relative to the working directory;
  // read as a URI or an in-memory database they would open another (empty) database.
  // (No "other.db" exists, so "file:other.db" read as a URI would not open at all.)
  fs::copy_file(file_, tmp_.path() / "file:other.db");
  fs::copy_file(file_, tmp_.path() / ":memory:");
  // SQLite's version string is used to build the expected test answers.
  const std::string version = sqlite3_libversion();
  {
    // The relative names below resolve against the temporary folder while this scope lasts.
    ScopedCwd in_tmp(tmp_.path());
    // "3 张表" counts t, v and we"ird. The view is counted and sqlite_sequence is not.
    EXPECT_EQ(val_of(test_sqlite("file:other.db")), "SQLite " + version + " · 3 张表");
    EXPECT_EQ(val_of(test_sqlite(":memory:")), "SQLite " + version + " · 3 张表");
    // With a query string appended, the name is a different file that does not exist, so nothing
    // is opened.
    EXPECT_EQ(err_of(test_sqlite("file:other.db?mode=memory")), "数据库文件不存在");
    // A confirmed write through the relative name changes the copy: the row with id 1 is deleted.
    EXPECT_EQ(
        val_of(sqlite_query_registered("file:other.db", "delete from t where id = 1", true, nullptr)).affected_rows,
        1u);
  }

  { Admin(tmp_.path() / "empty.db").exec("PRAGMA user_version = 1"); }
  EXPECT_EQ(val_of(test_sqlite((tmp_.path() / "empty.db").string())), "SQLite " + version + " · 0 张表");
  { std::ofstream(tmp_.path() / "junk.db") << std::string(1024, '#'); }
  EXPECT_EQ(err_of(test_sqlite((tmp_.path() / "junk.db").string())), "无法统计表和视图：file is not a database");
}

TEST_F(SqliteFiles, TablesAndColumns) {
  // sqlite_sequence (from AUTOINCREMENT) is left out; views count.
  EXPECT_EQ(val_of(sqlite_tables(file_)), (std::vector<std::string>{"t", "v", "we\"ird"}));
  // id, as INTEGER PRIMARY KEY, is still reported nullable, because only the NOT NULL on name sets
  // nullable to false.
  EXPECT_EQ(util::dump_compact(to_json(val_of(sqlite_columns(file_, "t")))),
            R"([{"name":"id","data_type":"INTEGER","nullable":true,"primary_key":true},)"
            R"({"name":"name","data_type":"TEXT","nullable":false,"primary_key":false},)"
            R"({"name":"score","data_type":"REAL","nullable":true,"primary_key":false},)"
            R"({"name":"raw","data_type":"BLOB","nullable":true,"primary_key":false}])");
  EXPECT_EQ(util::dump_compact(to_json(val_of(sqlite_columns(file_, "we\"ird")))),
            R"([{"name":"a\"b","data_type":"INT","nullable":true,"primary_key":false}])");
  // An unknown table is an empty list, not an error.
  EXPECT_TRUE(val_of(sqlite_columns(file_, "nope")).empty());
  // 256 characters is still a valid name, and 257 in the next loop is not.
  EXPECT_TRUE(val_of(sqlite_columns(file_, std::string(256, 'x'))).empty());
  for (const std::string& bad : {std::string(), std::string(257, 'x'), std::string("t\0u", 3)}) {
    // The path does not exist, so getting the name error here proves the name is checked before
    // the file is opened.
    EXPECT_EQ(err_of(sqlite_columns("/no/such/file", bad)), "表名无效");  // checked before opening
  }
}

TEST_F(SqliteFiles, QueryAnswersValuesAndLimits) {
  // A read reports affected_rows as null. A null cell carries only its kind. returned_bytes counts
  // the single byte of "1".
  EXPECT_EQ(dumped(sqlite_query_registered(file_, "select 1 as a, null as b;", false, nullptr)),
            R"({"columns":["a","b"],"rows":[[{"kind":"number","value":"1","size_bytes":1,"truncated":false},)"
            R"({"kind":"null"}]],"truncated":false,"truncation":{"rows":false,"bytes":false,"cells":false},)"
            R"("returned_bytes":1,"affected_rows":null})");

  struct Case {
    std::string expr, kind, value;
  };
  // Each case is run as "select " + expr.
  const Case kCases[] = {
      {"name from t where id = 1", "text", "一"},
      {"score from t where id = 1", "number", "2"},
      {"score from t where id = 2", "number", "0.5"},
      {"score from t where id = 3", "number", "1000000000000000000000"},
      {"raw from t where id = 1", "blob", "AP8="},
      {"cast(x'ff41' as text)", "blob", "/0E="},
      {"-9223372036854775807 - 1", "number", "-9223372036854775808"},
      {"9e999", "number", "inf"},
      {"1e300", "number", "1" + std::string(300, '0')},
      {"0.1 + 0.2", "number", "0.30000000000000004"},
      {"-2.5e-3", "number", "-0.0025"},
      {"1e-7", "number", "0.0000001"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto out = sqlite_query_registered(file_, "select " + c.expr, false, nullptr);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->rows.size(), 1u);
    // Position 1 is just after the opening brace, so this also checks that "kind" is the first key
    // and "value" follows it directly.
    EXPECT_EQ(
        util::dump_compact(to_json(out->rows[0][0])).find("\"kind\":\"" + c.kind + "\",\"value\":\"" + c.value + "\""),
        1u)
        << util::dump_compact(to_json(out->rows[0][0]));
  }

  // The query yields 501 rows. Only 500 come back, and both the row flag and the overall flag are
  // set.
  auto rows = sqlite_query_registered(file_,
                                      "with recursive c(x) as (select 1 union all select x + 1 from c "
                                      "where x < 501) select x from c",
                                      false, nullptr);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->rows.size(), 500u);
  EXPECT_TRUE(rows->truncation.rows && rows->truncated);

  // The printf pads to 300000 'x' characters, and each becomes the two-byte 'é', for 600000 bytes.
  // The value is cut at 262144 bytes, an even count, so no character is split. Only the per-cell
  // flag is set, not the total-bytes flag.
  auto long_text = sqlite_query_registered(file_, "select replace(printf('%.300000c', 'x'), 'x', 'é')", false, nullptr);
  ASSERT_TRUE(long_text) << long_text.error();
  const DatabaseCell& cell = long_text->rows[0][0];
  EXPECT_EQ(cell.size_bytes, 600000u);
  EXPECT_EQ(cell.value.size(), 262144u);  // 'é' is two bytes: the cut lands on a boundary
  EXPECT_TRUE(cell.truncated && long_text->truncation.cells && !long_text->truncation.bytes);

  // Unbound parameters and SQLite errors pass their text through unchanged.
  EXPECT_EQ(err_of(sqlite_query_registered(file_, "select ?", false, nullptr)),
            "Wrong number of parameters passed to query. Got 0, needed 1");
  EXPECT_EQ(err_of(sqlite_query_registered(file_, "select * from nope", false, nullptr)), "no such table: nope");
}

TEST_F(SqliteFiles, ReadsNeverWriteAndWritesNeedConfirmation) {
  // EXPLAIN of a delete is a read: it runs on a read-only connection.
  EXPECT_TRUE(sqlite_query_registered(file_, "explain delete from t", false, nullptr));
  // The path does not exist, yet the answer is the confirmation request, so classification happens
  // before the file is opened.
  EXPECT_EQ(err_of(sqlite_query_registered("/no/such/file", "delete from t", false, nullptr)),
            "这是一条写语句，需要先确认后再执行");  // refused before the file is looked at
  // DROP is refused even when confirmed. Only the statement kinds named in the text are allowed.
  EXPECT_EQ(err_of(sqlite_query_registered(file_, "drop table t", true, nullptr)),
            "为保护本地数据，数据库工具目前只允许读取（SELECT、WITH、PRAGMA、EXPLAIN）和增删改数据（INSERT、UPDATE、"
            "DELETE、REPLACE）");
  // A WITH prefix does not hide the INSERT behind it.
  EXPECT_EQ(
      err_of(sqlite_query_registered(file_, "with x as (select 1) insert into t(name) values ('z')", false, nullptr)),
      "这是一条写语句，需要先确认后再执行");
  // A PRAGMA that sets something is a write.
  EXPECT_EQ(err_of(sqlite_query_registered(file_, "pragma user_version = 7", false, nullptr)),
            "这是一条写语句，需要先确认后再执行");

  // The trailing comment after the semicolon is accepted. Rows 2 and 3 are deleted. A write
  // without RETURNING has no columns.
  auto deleted = sqlite_query_registered(file_, "delete from t where id >= 2; -- two rows", true, nullptr);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->affected_rows, 2u);
  EXPECT_TRUE(deleted->columns.empty());
  // One row is left after the delete, so RETURNING yields one row and one change.
  auto returning = sqlite_query_registered(file_, "update t set name = 'x' returning id", true, nullptr);
  ASSERT_TRUE(returning) << returning.error();
  EXPECT_EQ(returning->affected_rows, 1u);
  EXPECT_EQ(returning->rows.size(), 1u);
  // The constraint error passes through, and the failed insert leaves the table as it was.
  EXPECT_EQ(err_of(sqlite_query_registered(file_, "insert into t(name) values (null)", true, nullptr)),
            "NOT NULL constraint failed: t.name");
}

TEST_F(SqliteFiles, PragmasOnlyReportAsReads) {
  // The cases run in order against the same file, so the confirmed settings at the end stay in the
  // file and are read back at the end of the test.
  const std::string refusal(refusal_text(SqlEngine::Sqlite));
  const std::string unconfirmed = "这是一条写语句，需要先确认后再执行";
  const std::string ok = "ok";
  const sqlite3_int64 soft_limit = sqlite3_soft_heap_limit64(-1);
  struct Case {
    std::string sql, unconfirmed, confirmed;  // "ok" or the error text
  };
  const Case kCases[] = {
      // Settings of the whole process (the application's own store included): refused.
      {"PRAGMA hard_heap_limit = 65536", refusal, refusal},
      {"pragma Hard_Heap_Limit", refusal, refusal},
      {"PRAGMA soft_heap_limit = 65536", refusal, refusal},
      {"SELECT * FROM pragma_hard_heap_limit(65536)", refusal, refusal},
      {"select * from \"pragma_soft_heap_limit\"('65536')", refusal, refusal},
      {"EXPLAIN PRAGMA soft_heap_limit = 1", refusal, refusal},
      {"PRAGMA temp_store_directory = '/tmp'", refusal, refusal},
      {"PRAGMA main.mmap_size = 1048576", refusal, refusal},
      {"PRAGMA threads = 4", refusal, refusal},
      {"PRAGMA shrink_memory", refusal, refusal},
      // Reports: reads.
      {"PRAGMA table_info(t)", ok, ok},
      {"PRAGMA main.index_list('t')", ok, ok},
      {"PRAGMA journal_mode", ok, ok},
      {"PRAGMA integrity_check", ok, ok},
      {"SELECT name FROM pragma_table_info('t')", ok, ok},
      // Anything else: writes.
      {"PRAGMA user_version = 7", unconfirmed, ok},
      {"PRAGMA journal_mode = WAL", unconfirmed, ok},
      {"PRAGMA optimize", unconfirmed, ok},
  };
  // Each statement is tried unconfirmed and then confirmed. write_count answers every one of them,
  // reads included, with the no-estimate note.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto outcome = [&](bool confirmed) {
      auto out = sqlite_query_registered(file_, c.sql, confirmed, nullptr);
      return out ? ok : out.error();
    };
    EXPECT_EQ(outcome(false), c.unconfirmed);
    EXPECT_EQ(outcome(true), c.confirmed);
    EXPECT_EQ(val_of(sqlite_write_count(file_, c.sql)).note, "影响行数无法预估");
  }
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), soft_limit);
  auto first = [&](const std::string& sql) {
    auto out = sqlite_query_registered(file_, sql, false, nullptr);
    return out && !out->rows.empty() ? out->rows[0][0].value : "error";
  };
  // Only the confirmed runs took effect: user_version is 7 and the file is now in WAL mode.
  EXPECT_EQ(first("PRAGMA user_version"), "7");
  EXPECT_EQ(first("PRAGMA journal_mode"), "wal");
}

TEST_F(SqliteFiles, ReturningCountsEveryChangedRow) {
  Admin admin(file_);
  // The admin connection stays open through the loop. The tested calls open the file themselves,
  // and each case sees the rows left by the one before.
  admin.exec("CREATE TABLE big(id INTEGER PRIMARY KEY, n INT)");
  const std::string insert =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 600) "
      "INSERT INTO big(n) SELECT x FROM c RETURNING id";
  struct Case {
    std::string sql;
    std::uint64_t changed;
  };
  // The numbers trace as follows. The insert makes ids 1..600 with n = id. The first update
  // touches all 600. The delete removes ids 51..600, which is 550 rows. The last update touches
  // the 50 rows left.
  const Case kCases[] = {
      {insert, 600},
      {"UPDATE big SET n = n + 1 RETURNING id, n", 600},
      {"DELETE FROM big WHERE id > 50 RETURNING *", 550},
      {"UPDATE big SET n = n - 1 RETURNING n", 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    // The estimate is taken before the statement runs, on the state it will run against.
    auto estimate = val_of(sqlite_write_count(file_, c.sql));
    auto out = sqlite_query_registered(file_, c.sql, true, nullptr);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->affected_rows, c.changed);
    // At most 500 RETURNING rows come back, but affected_rows counts every changed row.
    EXPECT_EQ(out->rows.size(), std::min<std::uint64_t>(c.changed, 500));
    EXPECT_EQ(out->truncation.rows, c.changed > 500);
    // An estimate may be absent, as for the insert, but one that is given must be exact.
    if (estimate.estimated_rows) {
      EXPECT_EQ(*estimate.estimated_rows, c.changed);
    }
  }
  auto left = sqlite_query_registered(file_, "SELECT count(*), sum(n) FROM big", false, nullptr);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->rows[0][0].value, "50");
  // The updates added 1 and then took it away, so n equals id for ids 1..50.
  EXPECT_EQ(left->rows[0][1].value, "1275");  // 1 + 2 + ... + 50
}

// Statements that once ran unconfirmed or under their estimate. Each is refused, asks
// for confirmation, answers no estimate, or is counted exactly; the tables are checked
// afterwards.
TEST_F(SqliteFiles, EstimateIsExactOrAbsent) {
  // kCounted means the estimate must equal the rows changed. kNoEstimate means only the note is
  // given. Any other value of `want` is the error expected even when the statement is confirmed.
  const std::string kCounted = "counted", kNoEstimate = "no estimate", kConfirm = "confirm";
  const std::string refusal(refusal_text(SqlEngine::Sqlite));
  struct Case {
    std::string sql, want, check, after;  // `check` answers `after` once the case ran
  };
  // With v unique, giving id 2 the value 'v1' makes REPLACE delete id 1, whether through OR
  // REPLACE or through the column's ON CONFLICT. The real change is two rows, against a count of
  // one.
  const std::vector<Case> kCases = {
      {"UPDATE OR REPLACE r SET v = 'v1' WHERE id = 2", kNoEstimate, "SELECT count(*) FROM r", "2"},
      {"UPDATE rc SET v = 'v1' WHERE id = 2", kNoEstimate, "SELECT count(*) FROM rc", "2"},
      {"UPDATE r SET v = 'v9' WHERE id = 2", kCounted, "SELECT v FROM r WHERE id = 2", "v9"},
      {"WITH u AS (SELECT id FROM t14) DELETE FROM t14 WHERE id IN (SELECT id FROM u)", kNoEstimate,
       "SELECT count(*) FROM t14", "0"},
      {"DELETE FROM t14 WHERE randomblob(4) IS NOT NULL", kNoEstimate, "SELECT count(*) FROM t14", "0"},
      {"DELETE FROM t14 WHERE abs(n) > 5 AND lower('A') = 'a'", kCounted, "SELECT count(*) FROM t14", "5"},
      {"SELECT fts3_tokenizer('simple')", refusal, "SELECT count(*) FROM t14", "10"},
      {"SELECT hex(fts3_tokenizer('simple', x'0000000000000000'))", refusal, "SELECT count(*) FROM t14", "10"},
  };
  Admin admin(file_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    // The three tables are rebuilt before each case, so each starts from r = 3 rows and t14 = 10
    // rows, whatever the case before it did.
    admin.exec(
        "DROP TABLE IF EXISTS r; DROP TABLE IF EXISTS rc; DROP TABLE IF EXISTS t14;"
        "CREATE TABLE r(id INTEGER PRIMARY KEY, v TEXT UNIQUE);"
        "CREATE TABLE rc(id INTEGER PRIMARY KEY, v TEXT UNIQUE ON CONFLICT REPLACE);"
        "INSERT INTO r VALUES (1, 'v1'), (2, 'v2'), (3, 'v3'); INSERT INTO rc SELECT * FROM r;"
        "CREATE TABLE t14(id INTEGER PRIMARY KEY, n INT);"
        "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 10) "
        "INSERT INTO t14 SELECT x, x FROM g;");
    // The estimate is taken first, on the unchanged tables.
    auto estimate = sqlite_write_count(file_, c.sql);
    if (c.want == kCounted || c.want == kNoEstimate) {
      // Every write must first be turned away unconfirmed, before it runs confirmed.
      EXPECT_EQ(err_of(sqlite_query_registered(file_, c.sql, false, nullptr)), "这是一条写语句，需要先确认后再执行");
      ASSERT_TRUE(estimate) << estimate.error();
      auto ran = sqlite_query_registered(file_, c.sql, true, nullptr);
      ASSERT_TRUE(ran) << ran.error();
      if (c.want == kCounted) {
        EXPECT_EQ(estimate->estimated_rows, ran->affected_rows) << estimate->note.value_or("");
      } else {
        EXPECT_EQ(estimate->note, "影响行数无法预估");
      }
    } else {
      EXPECT_EQ(err_of(sqlite_query_registered(file_, c.sql, true, nullptr)), c.want);
      // A refused statement still gets an answer from write_count, the no-estimate note.
      EXPECT_EQ(val_of(std::move(estimate)).note, "影响行数无法预估");
    }
    // The check shows whether the statement changed anything, and by how much.
    EXPECT_EQ(admin.first(c.check), c.after);
  }
}

// Mutated writes and reads: nothing changes unconfirmed, no estimate is below the truth.
TEST_F(SqliteFiles, MutatedStatementsNeverRunUnconfirmedOrUnderTheirEstimate) {
  Admin admin(file_);
  // The statements are variants built for the SQLite dialect on a base set for table d.
  const auto statements = test_variants::variants(test_variants::Dialect::kSqlite, test_variants::bases("d"));
  // The four callbacks give the estimate, run a statement, snapshot d as "id:nv" pairs in id
  // order, and rebuild d with rows (x, x, 'v'||x) for x = 1..10.
  const int compared = test_variants::check_variants(
      statements, [&](const std::string& sql) { return sqlite_write_count(file_, sql); },
      [&](const std::string& sql, bool confirmed) { return sqlite_query_registered(file_, sql, confirmed, nullptr); },
      [&] { return admin.first("SELECT group_concat(id || ':' || n || v, ',') FROM (SELECT * FROM d ORDER BY id)"); },
      [&] {
        admin.exec(
            "DROP TABLE IF EXISTS d; CREATE TABLE d(id INTEGER PRIMARY KEY, n INT, v TEXT);"
            "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 10) "
            "INSERT INTO d SELECT x, x, 'v' || x FROM g;");
      });
  // Requiring at least 20 comparisons keeps the test from passing when few variants were actually
  // compared.
  EXPECT_GE(compared, 20);
}

TEST_F(SqliteFiles, NulByteNeverCutsAStatementShort) {
  // The length of 27 keeps the NUL and the WHERE clause after it. Cut at the NUL, the statement
  // would be "DELETE FROM t", which deletes every row.
  const std::string sql("DELETE FROM t\0 WHERE id = 1", 27);
  // The statement is refused even when confirmed.
  EXPECT_EQ(err_of(sqlite_query_registered(file_, sql, true, nullptr)), refusal_text(SqlEngine::Sqlite));
  EXPECT_EQ(val_of(sqlite_write_count(file_, sql)).note, "影响行数无法预估");
  auto left = sqlite_query_registered(file_, "SELECT count(*) FROM t", false, nullptr);
  ASSERT_TRUE(left) << left.error();
  // All three fixture rows are still there.
  EXPECT_EQ(left->rows[0][0].value, "3");
}

TEST_F(SqliteFiles, WriteCount) {
  auto json = [&](const std::string& sql) {
    auto counted = sqlite_write_count(file_, sql);
    return counted ? util::dump_compact(to_json(*counted)) : "error: " + counted.error();
  };
  // Rows 1 (2.0) and 2 (0.5) match. Row 3's 1e21 does not, so the count is 2.
  EXPECT_EQ(json("DELETE FROM t WHERE score < 3"), R"({"estimated_rows":2,"note":null})");
  EXPECT_EQ(json("UPDATE t SET name = 'n' WHERE id = 1 RETURNING *"), R"({"estimated_rows":1,"note":null})");
  // An unknown column and a table alias both lead to the note instead of a count.
  EXPECT_EQ(json("DELETE FROM t WHERE nope = 1"), R"({"estimated_rows":null,"note":"影响行数无法预估"})");
  EXPECT_EQ(json("DELETE FROM t AS x WHERE x.id = 1"), R"({"estimated_rows":null,"note":"影响行数无法预估"})");
  EXPECT_EQ(json("INSERT INTO t(name) VALUES ('z')"), R"({"estimated_rows":null,"note":"新增行数不预估"})");
  // A note never opens the file; a count does.
  EXPECT_EQ(val_of(sqlite_write_count("/no/such/file", "INSERT INTO t VALUES (1)")).note, "新增行数不预估");
  // A delete needs the file to count, so a missing path fails.
  EXPECT_EQ(err_of(sqlite_write_count("/no/such/file", "DELETE FROM t")), "数据库文件不存在");

  // A count that would run for minutes is stopped at the time limit. (Its recursive
  // part has no column list: "c(x)" would read as a call of an unknown function, and a
  // condition calling one is not counted at all.)
  const auto started = std::chrono::steady_clock::now();
  // The recursive count never finishes in time. The call must give up at kWriteCountTimeLimit and
  // answer with the note rather than an error.
  EXPECT_EQ(json("DELETE FROM t WHERE (WITH RECURSIVE c AS (SELECT 1 AS x UNION ALL SELECT x + 1 FROM c WHERE x < "
                 "4000000000) SELECT count(*) FROM c) > 0"),
            R"({"estimated_rows":null,"note":"影响行数无法预估"})");
  // The 5 s of slack allows for scheduling. A count that runs far past the limit fails this check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWriteCountTimeLimit + 5s);
}

// Through the commands, as the window calls them: nothing waits on the window's thread.
class SqliteCommands : public SqliteFiles {
 protected:
  // The test app uses an in-memory keychain.
  test_support::TestApp app_{test_support::memory_keychain()};
};

TEST_F(SqliteCommands, LockedFileDoesNotHoldUpOtherCommands) {
  // A second file that is not locked, to show that commands on it are not held up.
  const std::string other = (tmp_.path() / "other.db").string();
  { Admin(other).exec("CREATE TABLE o(x)"); }
  Admin locker(file_);
  // The exclusive transaction holds the lock until the ROLLBACK below, so every read of file_ has
  // to wait.
  locker.exec("BEGIN EXCLUSIVE");

  const auto started = std::chrono::steady_clock::now();
  // start returns without waiting for the answer. call, used below, waits for it.
  auto query =
      app_.start("tool-database", "database_query",
                 {{"path", file_}, {"sql", "select count(*) from t"}, {"confirmed", false}, {"requestId", "q"}});
  auto tables = app_.start("tool-database", "database_tables", {{"path", file_}});
  auto test = app_.start("tool-database", "database_test_sqlite", {{"path", file_}});
  // The three wait for the lock on the blocking pool; the window goes on answering.
  auto classified = app_.call("tool-database", "database_classify_sql", {{"engine", "sqlite"}, {"sql", "select 1"}});
  // Classification and work on the other file answer within 3 s while the three locked commands
  // are still pending.
  EXPECT_TRUE(classified.ok());
  auto elsewhere = app_.call("tool-database", "database_tables", {{"path", other}});
  EXPECT_EQ(elsewhere.value, Json::array({"o"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(query.ready() || tables.ready() || test.ready());

  // The busy time-out ends the wait with SQLite's text.
  auto busy = tables.wait();
  // The wait ends only after the busy time-out, which takes at least 4.5 s. SQLite's "database is
  // locked" text is returned as the answer.
  EXPECT_EQ(busy.value, "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  // The version needs no table; counting them does.
  EXPECT_EQ(test.wait().value, "无法统计表和视图：database is locked");
  EXPECT_EQ(query.wait().value, "database is locked");

  // Freed, the file answers again; a lock released within the time-out is waited for.
  locker.exec("ROLLBACK");
  // The lock is taken again and held for 500 ms while write_count waits. Releasing it within the
  // time-out lets the count see all 3 rows.
  locker.exec("BEGIN EXCLUSIVE");
  auto waiting = app_.start("tool-database", "database_write_count", {{"path", file_}, {"sql", "delete from t"}});
  std::this_thread::sleep_for(500ms);
  locker.exec("ROLLBACK");
  EXPECT_EQ(util::dump_compact(waiting.wait().value), R"({"estimated_rows":3,"note":null})");
}

TEST_F(SqliteCommands, CancelStopsALongScan) {
  auto query = app_.start(
      "tool-database", "database_query",
      {{"path", file_}, {"sql", std::string("select ") + kEndlessCount}, {"confirmed", false}, {"requestId", "scan"}});
  // The loop polls for up to 2 s, 400 times 5 ms, until the "scan" entry holds a SQLite target.
  // This way the cancel reaches a running statement rather than arriving before the query
  // registers.
  for (int i = 0; i < 400 && !query.ready(); ++i) {
    auto control = database_queries::find(*app_.state().database_queries, "scan");
    if (control && *control && std::holds_alternative<database_queries::Sqlite>(**(*control)->target.lock())) break;
    std::this_thread::sleep_for(5ms);
  }
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = app_.call("tool-database", "cancel_database_query", {{"requestId", "scan"}});
  EXPECT_TRUE(cancelled.ok()) << cancelled.value;
  // The 20 s is only a ceiling on the wait. The answer must come within 2 s of the cancel, which
  // the check below enforces.
  auto answer = query.wait(20s);
  EXPECT_EQ(answer.value, "查询已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // After the cancel, the same file still answers other commands normally.
  auto columns = app_.call("tool-database", "database_columns", {{"path", file_}, {"table", "we\"ird"}});
  EXPECT_EQ(util::dump_compact(columns.value),
            R"([{"name":"a\"b","data_type":"INT","nullable":true,"primary_key":false}])");
  auto test = app_.call("tool-database", "database_test_sqlite", {{"path", file_}});
  EXPECT_EQ(test.value, "SQLite " + std::string(sqlite3_libversion()) + " · 3 张表");
  // Without confirmed and requestId, the query is rejected rather than run.
  auto missing = app_.call("tool-database", "database_query", {{"path", file_}, {"sql", "select 1"}});
  EXPECT_EQ(missing.outcome, lib::Outcome::kRejected);
}

}  // namespace
}  // namespace commands
