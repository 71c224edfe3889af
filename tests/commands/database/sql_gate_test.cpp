/*
 * Tests the gate that sorts one SQL statement, per engine (MySQL, PostgreSQL, SQLite), into a
 * read, a write that needs confirmation, or a refusal. stripped_statement lexes the text with that
 * engine's quote, comment and escape rules, blanking literals and comments byte for byte. Words
 * found outside them then decide the classification. gate adds the confirmation check, and
 * database_classify_sql exposes it as JSON by engine name. row_estimate and write_count turn a
 * DELETE or UPDATE into a SELECT COUNT(*) with the same target and condition, or a note when the
 * count could differ from the rows touched. The session variants reread the text with a
 * connection's actual quote rules, and an in-memory SQLite fixture checks estimates against real
 * changes.
 */
#include "commands/database/sql_gate.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "commands/database/row_estimate.hpp"
#include "commands/database/sql_text.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace {

// Error texts classify_statement returns for more than one statement (kMulti) and for nothing left
// once comments and semicolons are dropped (kNone). describe adds the "err:" prefix.
constexpr std::string_view kMulti = "err:为保护数据库，一次只能执行一条语句";
constexpr std::string_view kNone = "err:没有可执行的语句";
constexpr std::string_view kRefused = "refused";
constexpr std::string_view kRead = "read";

// "read", "refused" (after checking the reason is the engine's text), "write:op:table"
// with empty parts for absent fields, or "err:" and the error text.
std::string describe(SqlEngine engine, const util::Result<Classified>& got) {
  if (!got) return "err:" + got.error();
  switch (got->kind) {
    case SqlKind::Read:
      // A read must carry no operation, table or reason; any of them set would fail here.
      EXPECT_FALSE(got->operation || got->table || got->reason);
      return "read";
    case SqlKind::Refused:
      EXPECT_EQ(got->reason, std::string(refusal_text(engine)));
      return "refused";
    case SqlKind::Write:
      EXPECT_FALSE(got->reason);
      return "write:" + got->operation.value_or("") + ":" + got->table.value_or("");
  }
  // Reached only for a kind outside the three enumerators, and no case expects it.
  return "?";
}

// An empty expectation skips that engine, for cases about one engine's syntax. Worked example: in
// "select 1 # ; delete from t\n", MySQL treats "#" as a comment to the line end, so the semicolon
// is hidden and the text is a read. PostgreSQL and SQLite see the semicolon and a second
// statement.
TEST(SqlGateClassify, PerEngine) {
  struct Case {
    std::string_view sql;
    std::string_view mysql, postgres, sqlite;
  };
  const Case kCases[] = {
      // Statement count, comments and quotes.
      {"select 1;", kRead, kRead, kRead},
      {"  select 1 ;  -- done", kRead, kRead, kRead},
      {"select 1; select 2", kMulti, kMulti, kMulti},
      {";;;", kNone, kNone, kNone},
      {"-- only a comment", kNone, kNone, kNone},
      // "#" comments only on MySQL: an operator to PostgreSQL, a parameter to SQLite.
      {"# only a comment", kNone, kRefused, kRefused},
      {"/* c */ ; \n", kNone, kNone, kNone},
      {"\u3000\u00a0;\u2003", kNone, kNone, kNone},
      {"select ';'", kRead, kRead, kRead},
      {"select 'it''s; fine'", kRead, kRead, kRead},
      {"select 1 /* ; */", kRead, kRead, kRead},
      {"select 1 # ; delete from t\n", kRead, kMulti, kMulti},
      {"select 1 # x\n; delete from t", kMulti, kMulti, kMulti},
      {"select 'open ; delete", kRead, kRead, kRead},
      // "--" needs a following space only on MySQL; elsewhere it always comments.
      {"select 1 --x; delete from t", kMulti, kRead, kRead},
      {"select 1 -- x; delete from t", kRead, kRead, kRead},
      {"select 1 --\tx; delete from t", kRead, kRead, kRead},
      // Backslash escapes: MySQL in both quote kinds, PostgreSQL only in E'', SQLite never.
      {"select 'a\\'; delete from t; --'", kRead, kMulti, kMulti},
      {"select \"a\\\"; delete from t; \"", kRead, kMulti, kMulti},
      {"select E'a\\'; b'", kRead, kRead, kMulti},
      {"select `a\\`; delete from t", kMulti, kMulti, kMulti},
      {"select `a``;b`", kRead, kRead, kRead},
      // Dollar quotes are PostgreSQL's alone.
      {"select $$;$$", kMulti, kRead, kMulti},
      {"select $body$ it's; $x$ $body$", kRead, kRead, kRead},
      {"select a$b$; select $b$", kMulti, kMulti, kMulti},
      {"select $1; select 2", kMulti, kMulti, kMulti},
      // Block comments nest only in PostgreSQL. MySQL and MariaDB run or skip the body of
      // an executable comment by their own version: any such comment is refused there.
      {"delete from t /* outer /* inner */ ; */", kMulti, "write:delete:t", kMulti},
      {"select 1 /*!40101 ; drop table t */", kRefused, kRead, kRead},
      {"select 1 /*M!100100 ; drop table t */", kRefused, kRead, kRead},
      {"/*!40101 SELECT */ 1", kRefused, kRefused, kRefused},
      {"/*!50700 INSERT INTO t VALUES (9,'z') */ DROP TABLE t2", kRefused, kRefused, kRefused},
      {"/*!50700 SELECT 1 */ SHUTDOWN", kRefused, kRefused, kRefused},
      {"select 1 /*! + 1 */", kRefused, kRead, kRead},
      {"update t set v = /*!'*/ where id = 1 -- '*/", kRefused, "write:update:t", "write:update:t"},
      {"select '/*!' /* ! */", kRead, kRead, kRead},
      // A NUL byte: servers and libraries stop reading at it.
      {std::string_view("delete from t\0 where id = 1", 27), kRefused, kRefused, kRefused},
      // PostgreSQL: dollar-quote tags take any byte from 0x80 up, a name swallows "$",
      // a line comment ends at a carriage return.
      {"select $€$;$€$", kMulti, kRead, kMulti},
      {"select 1$a$;$a$", kMulti, kRead, kMulti},
      {"select x€$a$;select 2 $a$", kMulti, kMulti, kMulti},
      {"select $1$a$;$a$", kMulti, kRead, kMulti},
      {"select 1 -- x\r; delete from t", kRead, kMulti, kRead},
      {"select a$e'\\'; select '", kRead, kMulti, kMulti},
      // MySQL: INTO OUTFILE and DUMPFILE write a file on the server host.
      {"select * from t into outfile '/tmp/x'", kRefused, kRead, kRead},
      {"SELECT 1 INTO /* c */ DUMPFILE '/tmp/x' FROM dual", kRefused, kRead, kRead},
      {"select outfile from t into @v", kRead, kRead, kRead},
      {"select [a;b] from t", kMulti, kMulti, kRead},
      // Verbs per engine.
      {"EXPLAIN DELETE FROM t", kRead, kRead, kRead},
      {"DESC t", kRead, kRefused, kRefused},
      {"describe t", kRead, kRefused, kRefused},
      {"SHOW TABLES", kRead, kRead, kRefused},
      {"TABLE t", kRefused, kRead, kRefused},
      {"PRAGMA table_info(t)", kRefused, kRefused, kRead},
      // SQLite PRAGMAs: only reporting forms read; settings are writes; process-wide
      // settings are refused in every form.
      {"PRAGMA main.table_info('t');", "", "", kRead},
      {"pragma journal_mode", "", "", kRead},
      {"PRAGMA journal_mode = WAL", "", "", "write:pragma:"},
      {"PRAGMA user_version(7)", "", "", "write:pragma:"},
      {"PRAGMA optimize", "", "", "write:pragma:"},
      {"PRAGMA no_such_pragma", "", "", "write:pragma:"},
      {"PRAGMA hard_heap_limit = 65536", "", "", kRefused},
      {"PRAGMA hard_heap_limit", "", "", kRefused},
      {"pragma \"SOFT_HEAP_LIMIT\"=1", "", "", kRefused},
      {"PRAGMA temp_store_directory = '/tmp'", "", "", kRefused},
      {"PRAGMA main.mmap_size = 1", "", "", kRefused},
      {"PRAGMA threads = 4", "", "", kRefused},
      {"PRAGMA shrink_memory", "", "", kRefused},
      {"PRAGMA data_store_directory", "", "", kRefused},
      {"EXPLAIN PRAGMA soft_heap_limit = 1", "", "", kRefused},
      {"explain query plan pragma journal_mode=wal", "", "", "write:pragma:"},
      {"SELECT * FROM pragma_hard_heap_limit(65536)", "", "", kRefused},
      {"select * from [PRAGMA_threads]", "", "", kRefused},
      {"SELECT * FROM pragma_table_info('t')", "", "", kRead},
      {"VALUES (1)", kRefused, kRefused, kRefused},
      {"(SELECT 1)", kRefused, kRefused, kRefused},
      {"DROP TABLE t", kRefused, kRefused, kRefused},
      {"'select' 1", kRefused, kRefused, kRefused},
      {"REPLACE INTO t VALUES (1)", "write:replace:t", kRefused, "write:replace:t"},
      // Targets.
      {"INSERT OR REPLACE INTO t VALUES (1)", "write:insert:t", "write:insert:t", "write:insert:t"},
      {"insert low_priority ignore into t values (1)", "write:insert:t", "write:insert:t", "write:insert:t"},
      {"update or ignore t set a = 1", "write:update:t", "write:update:t", "write:update:t"},
      {"UPDATE `my t` SET a = 1", "write:update:`my t`", "write:update:`my t`", "write:update:`my t`"},
      {"insert into \"My \"\"T\"\"\" values (1)", "write:insert:\"My \"\"T\"\"\"", "write:insert:\"My \"\"T\"\"\"",
       "write:insert:\"My \"\"T\"\"\""},
      {"UPDATE s.t SET a = 1", "write:update:s", "write:update:s", "write:update:s"},
      {"delete from", "write:delete:", "write:delete:", "write:delete:"},
      {"UPDATE 表一 SET 列 = 1 WHERE 编号 = 1", "write:update:表一", "write:update:表一", "write:update:表一"},
      {"\u3000SELECT '😀' ;\u3000", kRead, kRead, kRead},
      {"select 1 \xff\xfe 'x", kRead, kRead, kRead},
      {"\xc3", kRefused, kRefused, kRefused},
      // Every byte from 0x80 up belongs to a name on all three servers.
      {"delete from t\xe4\xb8", "write:delete:t\xe4\xb8", "write:delete:t\xe4\xb8", "write:delete:t\xe4\xb8"},
      {"delete\u3000from t", kRefused, kRefused, kRefused},
      // Functions that act outside the tables: confirmed like a write, or refused where
      // they run inside this program.
      {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity", "", "write::", ""},
      {"select pg_catalog.PG_CANCEL_BACKEND(1)", "", "write::", ""},
      {"SELECT lo_export(16401, '/tmp/x')", "", "write::", ""},
      {"select * from dblink('dbname=x', 'delete from t returning 1') as r(a int)", "", "write::", ""},
      {"select query_to_xml('select 1', true, true, '')", "", "write::", ""},
      {"select pg_advisory_lock(1)", "", "write::", ""},
      {"SELECT pg_create_logical_replication_slot('s', 'pgoutput')", "", "write::", ""},
      {"select set_config('a.b', '1', false)", "", "write::", ""},
      {"explain select pg_reload_conf()", "", "write::", ""},
      {"SELECT U&\"pg\\005fsleep\"(1)", "", kRefused, ""},
      {"select hello_world, lower(v) from t", kRead, kRead, kRead},
      {"SELECT GET_LOCK('a', 1)", "write::", "", ""},
      {"select release_all_locks()", "write::", "", ""},
      {"SELECT fts3_tokenizer('simple')", "", "", kRefused},
      {"select load_extension('/tmp/x.so')", "", "", kRefused},
      {"delete from t where fts3_tokenizer('simple') is null", "", "", kRefused},
      // WITH: the statement after the clauses decides.
      {"WITH a AS (SELECT 1), b AS (SELECT 2) SELECT * FROM a", kRead, kRead, kRead},
      {"WITH a AS (SELECT 1) DELETE FROM t", "write:delete:t", "write:delete:t", "write:delete:t"},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) "
       "update t set a = 1",
       "write:update:t", "write:update:t", "write:update:t"},
      {"WITH a AS (SELECT ')') UPDATE t SET x = 1", "write:update:t", "write:update:t", "write:update:t"},
      {"WITH a AS MATERIALIZED (SELECT 1) SELECT 1", "write::", "write::", "write::"},
      {"with", "write::", "write::", "write::"},
      {"WITH a AS (SELECT 1 SELECT 2", "write::", "write::", "write::"},
      {"WITH a AS (SELECT 1) DROP TABLE t", kRefused, kRefused, kRefused},
      {"with(select 1) x", kRefused, kRefused, kRefused},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    // Each engine is checked only where the case gives an expectation, so PostgreSQL-only or
    // SQLite-only cases never run on the other engines.
    if (!c.mysql.empty()) {
      EXPECT_EQ(describe(SqlEngine::MySql, classify_statement(SqlEngine::MySql, c.sql)), c.mysql);
    }
    if (!c.postgres.empty()) {
      EXPECT_EQ(describe(SqlEngine::Postgres, classify_statement(SqlEngine::Postgres, c.sql)), c.postgres);
    }
    if (!c.sqlite.empty()) {
      EXPECT_EQ(describe(SqlEngine::Sqlite, classify_statement(SqlEngine::Sqlite, c.sql)), c.sqlite);
    }
  }
}

TEST(SqlGateStrip, BlanksByteForByteAndRecordsSpans) {
  const std::string source = "select 'é;', \"a\"\"b\" # 注释\n-- x\n/* ; */ from t;";
  auto got = stripped_statement(SqlEngine::MySql, "\n  " + source + " \u3000");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->source, source);
  ASSERT_EQ(got->stripped.size(), source.size());
  EXPECT_EQ(got->stripped, "select " + std::string(5, ' ') + ", " + std::string(6, ' ') + " " + std::string(8, ' ') +
                               "\n" + std::string(4, ' ') + "\n" + std::string(7, ' ') + " from t;");
  // Spans are half-open byte ranges into source. Double-quoted text counts as a literal on MySQL,
  // while comments are blanked but get no span.
  const std::vector<LiteralSpan> want = {{7, 12}, {14, 20}};
  EXPECT_EQ(got->literal_spans, want);
  EXPECT_EQ(got->source.substr(7, 5), "'é;'");

  // An executable comment is blanked whole and marks the statement unreadable.
  auto exec = stripped_statement(SqlEngine::MySql, "/*!40101 SELECT */ 1");
  ASSERT_TRUE(exec);
  // The 19 blanks cover the 18-byte executable comment and the space after it.
  EXPECT_EQ(exec->stripped, std::string(19, ' ') + "1");
  EXPECT_TRUE(exec->unreadable);
  // On PostgreSQL, $q$'$q$ is one 7-byte dollar-quoted literal, and the quote inside it opens
  // nothing.
  auto dollar = stripped_statement(SqlEngine::Postgres, "select $q$'$q$ , x");
  ASSERT_TRUE(dollar);
  EXPECT_EQ(dollar->stripped, "select " + std::string(7, ' ') + " , x");
  EXPECT_EQ(dollar->literal_spans, (std::vector<LiteralSpan>{{7, 14}}));
}

TEST(SqlGateStrip, LengthCapCountsTrimmedBytes) {
  // The body is exactly the given number of bytes: "select '" is 8, then bytes - 11 x's, then "é'"
  // is 3. The padding, including a 3-byte ideographic space, lies outside the counted length.
  auto statement = [](std::size_t bytes) {
    std::string body = "select '" + std::string(bytes - 11, 'x') + "é'";  // é is 2 bytes
    EXPECT_EQ(body.size(), bytes);
    return "  \n" + body + " \t\u3000";
  };
  EXPECT_TRUE(stripped_statement(SqlEngine::Sqlite, statement(kMaxStatementBytes)));
  auto too_long = stripped_statement(SqlEngine::Sqlite, statement(kMaxStatementBytes + 1));
  ASSERT_FALSE(too_long);
  // One byte over the limit gives this length error instead of a statement.
  EXPECT_EQ(too_long.error(), "查询语句过长");
}

TEST(SqlGateScan, WordsAndTopLevel) {
  EXPECT_EQ(util::skip_space("  \u3000x", 0), 5u);
  EXPECT_EQ(util::skip_space("ab", 2), 2u);
  // Words may hold non-ASCII letters, digits and underscores. end is a byte offset, so "Über_1"
  // ends at 7 because Ü takes 2 bytes. No word starts at "(" or at the end of the text.
  auto word = read_word("Über_1 x", 0);
  ASSERT_TRUE(word);
  EXPECT_EQ(word->text, "Über_1");
  EXPECT_EQ(word->end, 7u);
  EXPECT_FALSE(read_word("(a", 0));
  EXPECT_FALSE(read_word("a", 1));

  // Words inside parentheses are skipped and the rest are lowercased, numbers included. An
  // unclosed "(" hides everything after it.
  EXPECT_EQ(top_level_words(" A = f(x, ORDER) WHERE 10 (", 0), (std::vector<std::string>{"a", "f", "where", "10"}));
  // The result is the offset just past the first top-level match. Here that is the capitalised
  // Where at 10, ending at 15, while the parenthesised one is skipped. With an unclosed
  // parenthesis nothing follows at top level, and "nowhere" matches only as a whole word.
  EXPECT_EQ(find_top_level_word("x (where) Where y", 0), std::optional<std::size_t>(15));
  EXPECT_EQ(find_top_level_word("x (where where y", 0), std::nullopt);
  EXPECT_EQ(find_top_level_word("nowhere", 0), std::nullopt);
  // Matching is by whole word, so "ordered" and "joins" do not count.
  EXPECT_TRUE(has_shape_changing_word({"a", "using"}));
  EXPECT_FALSE(has_shape_changing_word({"ordered", "joins"}));
}

// Reads pass without confirmation, and a write passes only when confirmed; otherwise an error asks
// for confirmation. A refusal or a multi-statement error still comes back when confirmed.
TEST(SqlGateGate, ConfirmationAndRefusal) {
  struct Case {
    SqlEngine engine;
    std::string_view sql;
    bool confirmed;
    std::string_view want;
  };
  // REPLACE is refused on PostgreSQL (see the classification cases), so even a confirmed REPLACE
  // comes back as this error carrying the refusal text.
  const std::string pg_refusal = "err:" + std::string(refusal_text(SqlEngine::Postgres));
  const Case kCases[] = {
      {SqlEngine::MySql, "select 1", false, kRead},
      {SqlEngine::MySql, "delete from t", false, "err:这是一条写语句，需要先确认后再执行"},
      {SqlEngine::MySql, "delete from t", true, "write:delete:t"},
      {SqlEngine::Sqlite, "WITH a AS MATERIALIZED (SELECT 1) SELECT 1", false,
       "err:这是一条写语句，需要先确认后再执行"},
      {SqlEngine::Postgres, "replace into t values (1)", true, pg_refusal},
      {SqlEngine::Postgres, "select 1; select 2", true, kMulti},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(describe(c.engine, gate(c.engine, c.sql, c.confirmed)), c.want);
  }
  EXPECT_EQ(refusal_text(SqlEngine::Sqlite),
            "为保护本地数据，数据库工具目前只允许读取（SELECT、WITH、PRAGMA、EXPLAIN）"
            "和增删改数据（INSERT、UPDATE、DELETE、REPLACE）");
}

// The engine name must be lowercase: "MySQL" and "" are unknown. All four keys always appear, null
// where absent, and the table keeps its quoting as written, such as "`t`".
TEST(SqlGateCommand, ClassifySqlAnswersJson) {
  struct Case {
    std::string_view engine, sql, want;
  };
  const Case kCases[] = {
      {"mysql", "delete from `t` where id = 1", R"({"kind":"write","operation":"delete","table":"`t`","reason":null})"},
      {"sqlite", "select 1", R"({"kind":"read","operation":null,"table":null,"reason":null})"},
      {"sqlite", "with x as materialized (select 1) select 1",
       R"({"kind":"write","operation":null,"table":null,"reason":null})"},
      {"postgres", "drop table t",
       R"({"kind":"refused","operation":null,"table":null,"reason":"为保护数据库，PostgreSQL 工具目前只允许读取（SELECT、WITH、SHOW、TABLE、EXPLAIN）和增删改数据（INSERT、UPDATE、DELETE）"})"},
      {"MySQL", "select 1", "err:未知的数据库引擎：MySQL"},
      {"", "select 1", "err:未知的数据库引擎："},
      {"postgres", " ; ", kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto got = database_classify_sql(c.engine, c.sql);
    EXPECT_EQ(got ? util::dump_compact(*got) : "err:" + got.error(), c.want);
  }
}

// row_estimate gives either a count statement or a note, never both. The condition is copied as
// written from the source, literals included. Worked example: in "update t set a = 'where' where b
// = 'x;y'", the literal 'where' is blanked during the search, so the real WHERE is found and 'x;y'
// survives in the count. kCannot covers LIMIT, ORDER BY, joins, aliases, schema-qualified targets,
// ONLY, WITH clauses and conditions with functions that have effects or are not built in.
TEST(SqlGateRowEstimate, CountStatementsAndNotes) {
  constexpr std::string_view kCannot = "影响行数无法预估";
  constexpr std::string_view kInsert = "新增行数不预估";
  struct Case {
    SqlEngine engine;
    std::string_view sql, want;
  };
  // Worked example: MySQL reads "@x.WHERE" as one variable name, so the statement has no condition
  // and updates every row. Counting the whole of t14 therefore matches. With "@x WHERE", the space
  // ends the name and the condition is kept.
  const Case kCases[] = {
      {SqlEngine::MySql, "DELETE FROM t WHERE id = 5;", "SELECT COUNT(*) FROM t WHERE id = 5;"},
      {SqlEngine::MySql, "DELETE FROM t", "SELECT COUNT(*) FROM t"},
      {SqlEngine::Sqlite, "delete from t ; -- all", "SELECT COUNT(*) FROM t"},
      {SqlEngine::MySql, "DELETE FROM t LIMIT 10", kCannot},
      {SqlEngine::MySql, "UPDATE t SET a = 1", "SELECT COUNT(*) FROM t"},
      {SqlEngine::MySql, "UPDATE t SET", kCannot},
      {SqlEngine::MySql, "UPDATE t SET a = NOW() WHERE id = 1", kCannot},
      {SqlEngine::MySql, "UPDATE t SET a = NOW()", kCannot},
      {SqlEngine::Postgres, "UPDATE t SET a = 1 WHERE id IN (SELECT id FROM u JOIN v ON u.x = v.x)",
       "SELECT COUNT(*) FROM t WHERE id IN (SELECT id FROM u JOIN v ON u.x = v.x)"},
      {SqlEngine::MySql, "UPDATE t SET a = 1 WHERE b = 2 ORDER BY c LIMIT 1", kCannot},
      {SqlEngine::MySql, "UPDATE t JOIN u ON t.id = u.id SET t.a = 1", kCannot},
      {SqlEngine::MySql, "DELETE t FROM t JOIN u ON t.id = u.id WHERE u.x = 1", kCannot},
      {SqlEngine::Postgres, "DELETE FROM t USING u WHERE t.id = u.id", kCannot},
      {SqlEngine::MySql, "UPDATE t SET a = '(' WHERE id = 1", "SELECT COUNT(*) FROM t WHERE id = 1"},
      {SqlEngine::Sqlite, "update t set a = 'where' where b = 'x;y' -- keep\n",
       "SELECT COUNT(*) FROM t WHERE b = 'x;y' -- keep"},
      {SqlEngine::MySql, "UPDATE `odd t` SET a = 1 WHERE id = 2", "SELECT COUNT(*) FROM `odd t` WHERE id = 2"},
      {SqlEngine::MySql, "UPDATE s.t SET a = 1", kCannot},
      // Only "s" is found as the target: counting it would count another table.
      {SqlEngine::Postgres, "DELETE FROM s.t WHERE id = 1", kCannot},
      {SqlEngine::Postgres, "DELETE FROM \"s\" . \"t\" WHERE id = 1", kCannot},
      {SqlEngine::MySql, "DELETE FROM s.t", kCannot},
      {SqlEngine::Sqlite, "UPDATE OR IGNORE 表 SET 列 = 1 WHERE 编号 = 1", "SELECT COUNT(*) FROM 表 WHERE 编号 = 1"},
      // A commented-out condition must not be counted as if it applied.
      {SqlEngine::Sqlite, "DELETE FROM t --WHERE id = 1", "SELECT COUNT(*) FROM t"},
      {SqlEngine::Postgres, "DELETE FROM t --WHERE id = 1", "SELECT COUNT(*) FROM t"},
      {SqlEngine::Postgres, "DELETE FROM t WHERE s = $$ LIMIT $$", "SELECT COUNT(*) FROM t WHERE s = $$ LIMIT $$"},
      {SqlEngine::Sqlite, "UPDATE t SET p = 'C:\\' WHERE id = 1", "SELECT COUNT(*) FROM t WHERE id = 1"},
      {SqlEngine::MySql, "INSERT INTO t VALUES (1)", kInsert},
      {SqlEngine::MySql, "REPLACE INTO t VALUES (1)", kInsert},
      {SqlEngine::Postgres, "REPLACE INTO t VALUES (1)", kCannot},
      {SqlEngine::MySql, "SELECT * FROM t", kCannot},
      {SqlEngine::MySql, "WITH a AS MATERIALIZED (SELECT 1) DELETE FROM t", kCannot},
      {SqlEngine::MySql, "delete from t; delete from u", kCannot},
      // A trailing RETURNING clause does not change which rows are touched.
      {SqlEngine::Postgres, "DELETE FROM t WHERE id = 1 RETURNING *", "SELECT COUNT(*) FROM t WHERE id = 1"},
      {SqlEngine::Sqlite, "delete from t returning id; -- all", "SELECT COUNT(*) FROM t"},
      {SqlEngine::Postgres, "UPDATE t SET a = 1 RETURNING (SELECT 1)", "SELECT COUNT(*) FROM t"},
      {SqlEngine::Postgres, "DELETE FROM t WHERE s = 'returning'", "SELECT COUNT(*) FROM t WHERE s = 'returning'"},
      // Forms whose condition names more than the count would have.
      {SqlEngine::Postgres, "DELETE FROM t x WHERE x.id = 1", kCannot},
      {SqlEngine::Postgres, "DELETE FROM t AS x WHERE x.id = 1", kCannot},
      {SqlEngine::Sqlite, "DELETE FROM t INDEXED BY i WHERE id = 1", kCannot},
      {SqlEngine::Postgres, "UPDATE t AS x SET a = 1 WHERE x.id = 1", kCannot},
      {SqlEngine::Postgres, "UPDATE t SET a = u.b FROM u WHERE t.id = u.id", kCannot},
      {SqlEngine::Sqlite, "UPDATE t SET a = u.b FROM u", kCannot},
      {SqlEngine::Postgres, "DELETE FROM t USING u WHERE t.id = u.id RETURNING t.id", kCannot},
      {SqlEngine::Postgres, "DELETE FROM ONLY t WHERE id = 1", kCannot},
      {SqlEngine::Postgres, "UPDATE ONLY t SET a = 1", kCannot},
      {SqlEngine::Postgres, "DELETE FROM t WHERE a IS DISTINCT FROM b",
       "SELECT COUNT(*) FROM t WHERE a IS DISTINCT FROM b"},
      // Read as the server reads them: a condition it never sees is not counted.
      {SqlEngine::Postgres, "UPDATE e SET v = $€$ WHERE id = 1 -- $€$", "SELECT COUNT(*) FROM e"},
      {SqlEngine::Postgres, "UPDATE t SET v = 1 # '\n WHERE id = 1 -- '", "SELECT COUNT(*) FROM t"},
      {SqlEngine::Postgres, "UPDATE t SET a = 1 -- \r, b = '\n WHERE id = 1 -- '", "SELECT COUNT(*) FROM t"},
      {SqlEngine::MySql, "UPDATE t SET v = /*!'*/ WHERE id = 1 -- '*/", kCannot},
      {SqlEngine::MySql, "DELETE FROM t /*!50700 WHERE id = 1 # */", kCannot},
      {SqlEngine::Sqlite, std::string_view("DELETE FROM t\0 WHERE id = 1", 27), kCannot},
      // A WITH clause may write itself, or give a name in the condition another meaning.
      {SqlEngine::Postgres, "WITH d AS (DELETE FROM big RETURNING 1) DELETE FROM t WHERE id = 1", kCannot},
      {SqlEngine::Sqlite, "WITH u AS (SELECT id FROM t) DELETE FROM t WHERE id IN (SELECT id FROM u)", kCannot},
      {SqlEngine::MySql, "with u as (select 1) update t set a = 1", kCannot},
      // MySQL reads ".", "$" and every byte from 0x80 up into a variable's name; the
      // servers read every such byte into any name. No WHERE stands here.
      {SqlEngine::MySql, "UPDATE t14 SET n = @x.WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @x$WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @@x.WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @x\u3000WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @x\u00a0WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @x\u200bWHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @x\u2028WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @x\u0085WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @x\ufeffWHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::Postgres, "UPDATE t14 SET n = x\u3000WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::Sqlite, "UPDATE t14 SET n = x\u00a0WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::Sqlite, "UPDATE t14 SET n = x$WHERE - 1 = 0", "SELECT COUNT(*) FROM t14"},
      {SqlEngine::MySql, "UPDATE t14 SET n = @x WHERE id = 1", "SELECT COUNT(*) FROM t14 WHERE id = 1"},
      // After a ".", a keyword is a name (t.where is a column).
      {SqlEngine::Postgres, "UPDATE t SET n = t.where - 1 WHERE id = 1", kCannot},
      {SqlEngine::MySql, "DELETE FROM t WHERE t . where = 1", kCannot},
      // UPDATE OR REPLACE removes the rows its new keys collide with.
      {SqlEngine::Sqlite, "UPDATE OR REPLACE t SET v = 'v1' WHERE id = 2", kCannot},
      {SqlEngine::Sqlite, "update or ignore t set v = 'v1' where id = 2", "SELECT COUNT(*) FROM t WHERE id = 2"},
      // The condition runs before confirmation: only built-ins without effects.
      {SqlEngine::Postgres, "DELETE FROM t7 WHERE pg_terminate_backend((SELECT pid FROM pg_stat_activity LIMIT 1))",
       kCannot},
      {SqlEngine::Postgres, "DELETE FROM t WHERE f(id)", kCannot},
      {SqlEngine::Postgres, "DELETE FROM t WHERE public.lower(v) = 'a'", kCannot},
      {SqlEngine::Postgres, "DELETE FROM t WHERE \"lower\"(v) = 'a'", kCannot},
      {SqlEngine::Postgres, "DELETE FROM t WHERE id = 1 AND pg_sleep(1) IS NULL", kCannot},
      {SqlEngine::MySql, "DELETE FROM t WHERE id = 1 AND SLEEP(0) = 0", kCannot},
      {SqlEngine::MySql, "DELETE FROM t WHERE BENCHMARK(10, MD5('x')) = 0", kCannot},
      {SqlEngine::Sqlite, "DELETE FROM t WHERE randomblob(8) IS NOT NULL", kCannot},
      {SqlEngine::Postgres, "DELETE FROM t WHERE lower(v) IN ('a', 'b') AND (n + 1) * 2 > abs(m)",
       "SELECT COUNT(*) FROM t WHERE lower(v) IN ('a', 'b') AND (n + 1) * 2 > abs(m)"},
      {SqlEngine::MySql, "DELETE FROM t WHERE id IN (SELECT id FROM u WHERE IFNULL(x, 0) > 0)",
       "SELECT COUNT(*) FROM t WHERE id IN (SELECT id FROM u WHERE IFNULL(x, 0) > 0)"},
      {SqlEngine::Sqlite, "DELETE FROM t WHERE date(d) < date('now') AND length (v) > 2",
       "SELECT COUNT(*) FROM t WHERE date(d) < date('now') AND length (v) > 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    RowEstimate got = row_estimate(c.engine, c.sql);
    // Exactly one of the two must be set in every case.
    ASSERT_NE(got.count_statement.has_value(), got.note.has_value());
    EXPECT_EQ(got.count_statement ? *got.count_statement : *got.note, c.want);
  }
}

// QuoteRules decide how a session reads literals. Under MySQL's default rules, 'x\' -- ' is one
// literal, so WHERE id = 1 applies. With backslash escapes off, the literal closes at "x\'" and
// "-- ..." hides the condition, so the count covers the whole table. ansi_quotes makes "x\" a
// quoted name, which gives the same result. PostgreSQL escapes backslashes only in e'' strings
// unless the rules say otherwise.
TEST(SqlGateRowEstimate, SessionQuoteRules) {
  const QuoteRules no_backslash{.backslash_escapes = false};
  const QuoteRules ansi_quotes{.backslash_escapes = true, .double_quotes_name = true};
  const QuoteRules pg_escapes{.backslash_escapes = true};
  struct Case {
    SqlEngine engine;
    QuoteRules rules;
    std::string_view sql, want;
  };
  const Case kCases[] = {
      {SqlEngine::MySql, default_quote_rules(SqlEngine::MySql), "UPDATE t SET v = 'x\\' -- ' WHERE id = 1",
       "SELECT COUNT(*) FROM t WHERE id = 1"},
      {SqlEngine::MySql, no_backslash, "UPDATE t SET v = 'x\\' -- ' WHERE id = 1", "SELECT COUNT(*) FROM t"},
      {SqlEngine::MySql, ansi_quotes, "UPDATE t SET v = \"x\\\" -- \" WHERE id = 1", "SELECT COUNT(*) FROM t"},
      {SqlEngine::Postgres, default_quote_rules(SqlEngine::Postgres), "UPDATE t SET v = 'x\\' -- ' WHERE id = 1",
       "SELECT COUNT(*) FROM t"},
      {SqlEngine::Postgres, pg_escapes, "UPDATE t SET v = 'x\\' -- ' WHERE id = 1",
       "SELECT COUNT(*) FROM t WHERE id = 1"},
      {SqlEngine::Postgres, default_quote_rules(SqlEngine::Postgres), "UPDATE t SET v = e'x\\' -- ' WHERE id = 1",
       "SELECT COUNT(*) FROM t WHERE id = 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    RowEstimate got = row_estimate(c.engine, c.rules, c.sql);
    EXPECT_EQ(got.count_statement.value_or(got.note.value_or("")), c.want);
  }

  // The session's reading decides the count, and a statement it reads as something else
  // is not counted at all.
  auto statement_in = [](QuoteRules rules, std::string_view sql) {
    std::optional<std::string> seen;
    auto counted = write_count_in_session(SqlEngine::MySql, sql, [&](const CountStatementFor& statement_for) {
      seen = statement_for(rules);
      return util::Result<std::optional<std::uint64_t>>(std::optional<std::uint64_t>(seen ? 1 : 0));
    });
    EXPECT_TRUE(counted);
    return seen.value_or("none");
  };
  EXPECT_EQ(statement_in(no_backslash, "UPDATE t SET v = 'x\\' -- ' WHERE id = 1"), "SELECT COUNT(*) FROM t");
  // With backslash escapes off, 'a\' closes early and "; DELETE FROM u" becomes a second
  // statement, so no count is built. Under default rules all of that stays inside the literal and
  // the comment.
  EXPECT_EQ(statement_in(no_backslash, "UPDATE t SET v = 'a\\' ; DELETE FROM u -- '"), "none");
  EXPECT_EQ(statement_in(default_quote_rules(SqlEngine::MySql), "UPDATE t SET v = 'a\\' ; DELETE FROM u -- '"),
            "SELECT COUNT(*) FROM t");

  // The gate on the session's connection refuses what it reads otherwise.
  const Classified update{SqlKind::Write, std::string("update"), std::string("t"), std::nullopt};
  auto same = gate_in_session(SqlEngine::MySql, no_backslash, "UPDATE t SET v = 1 WHERE id = 1", true, update);
  EXPECT_EQ(describe(SqlEngine::MySql, same), "write:update:t");
  // The session reads a second statement here, so the multi-statement error wins over the earlier
  // classification.
  auto other = gate_in_session(SqlEngine::MySql, no_backslash, "UPDATE t SET v = 'a\\' ; DELETE FROM u -- '", true,
                               update);
  EXPECT_EQ(describe(SqlEngine::MySql, other), kMulti);
  // With ANSI quotes, "\" is a complete name, so the WITH closes and DELETE FROM t is the real
  // statement. The earlier Read classification does not hold, and without confirmation the write
  // is stopped.
  auto hidden = gate_in_session(SqlEngine::MySql, ansi_quotes, "WITH a AS (SELECT \"\\\") DELETE FROM t -- \") SELECT 1",
                                false, Classified{SqlKind::Read});
  EXPECT_EQ(describe(SqlEngine::MySql, hidden), "err:这是一条写语句，需要先确认后再执行");
}

// Deleters let unique_ptr close the database and finalize statements even when an ASSERT returns
// early.
struct SqliteClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

// Counts on a real in-memory database the way a back end would: any failure of the
// count itself is "no estimate".
class SqliteCount : public testing::Test {
 protected:
  // Five rows get ids 1 to 5 from the INTEGER PRIMARY KEY. One note holds a quote and one is the
  // word 'where', to test literal handling.
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
    exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT);"
        "INSERT INTO t(note) VALUES ('a'), ('b'), ('it''s'), ('where'), ('e');");
  }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
  }
  // The runner captures this, so the fixture must outlive it. A failed prepare or step, or a
  // negative count, gives an empty optional rather than an error, which write_count turns into a
  // note. runs_ counts every call.
  CountRunner runner() {
    return [this](std::string_view sql) -> util::Result<std::optional<std::uint64_t>> {
      ++runs_;
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        return std::optional<std::uint64_t>();
      }
      std::unique_ptr<sqlite3_stmt, SqliteFinalize> stmt(raw);
      if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::optional<std::uint64_t>();
      sqlite3_int64 n = sqlite3_column_int64(stmt.get(), 0);
      if (n < 0) return std::optional<std::uint64_t>();
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
    };
  }

  std::unique_ptr<sqlite3, SqliteClose> db_;
  int runs_ = 0;
};

// Each write is counted and then run on the same data, so later writes see earlier changes. Worked
// example: the first delete removes only id 5 (id 4 is 'where'), the next update touches id 3, and
// the last two each touch the 4 rows left.
TEST_F(SqliteCount, EstimateMatchesRowsTheWriteTouches) {
  const std::string_view kWrites[] = {
      "DELETE FROM t WHERE id > 3 AND note <> 'where';",
      "UPDATE t SET note = 'x' WHERE note = 'it''s' -- trailing",
      "UPDATE t SET note = 'y'",
      "DELETE FROM t",
  };
  for (std::string_view sql : kWrites) {
    SCOPED_TRACE(sql);
    auto counted = write_count(SqlEngine::Sqlite, sql, runner());
    ASSERT_TRUE(counted) << counted.error();
    ASSERT_TRUE(counted->estimated_rows) << counted->note.value_or("");
    exec(std::string(sql));
    EXPECT_EQ(*counted->estimated_rows, static_cast<std::uint64_t>(sqlite3_changes(db_.get())));
  }
}

TEST_F(SqliteCount, NotesAndRunnerErrors) {
  // An unknown column makes the prepared count fail, so write_count still succeeds but returns a
  // note instead of a number.
  auto unknown_column = write_count(SqlEngine::Sqlite, "DELETE FROM t WHERE nope = 1", runner());
  ASSERT_TRUE(unknown_column);
  EXPECT_EQ(util::dump_compact(to_json(*unknown_column)), R"({"estimated_rows":null,"note":"影响行数无法预估"})");

  auto insert = write_count(SqlEngine::Sqlite, "INSERT INTO t(note) VALUES ('z')", runner());
  ASSERT_TRUE(insert);
  EXPECT_EQ(util::dump_compact(to_json(*insert)), R"({"estimated_rows":null,"note":"新增行数不预估"})");
  EXPECT_EQ(runs_, 1);  // the insert never reached the database

  auto all = write_count(SqlEngine::Sqlite, "delete from t", runner());
  ASSERT_TRUE(all);
  EXPECT_EQ(util::dump_compact(to_json(*all)), R"({"estimated_rows":5,"note":null})");

  // An error from the runner itself is passed through unchanged rather than becoming a note.
  auto failing = write_count(
      SqlEngine::Sqlite, "delete from t",
      [](std::string_view) -> util::Result<std::optional<std::uint64_t>> { return util::err("无法打开数据库"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "无法打开数据库");
}

}  // namespace
}  // namespace commands
