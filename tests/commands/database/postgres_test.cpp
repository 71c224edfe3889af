// Against the PostgreSQL server of scripts/peers/postgres.sh.
#include "commands/database/postgres.hpp"
#include "commands/database/cell_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/database/postgres_connection.hpp"
#include "commands/database/postgres_values.hpp"
#include "commands/database/sql_gate.hpp"
#include "commands/database/statement_variants.hpp"
#include "support/child_process.hpp"
#include "support/postgres_peer.hpp"
#include "support/temp_dir.hpp"

namespace commands {
namespace {

using test_support::PostgresAdmin;
using test_support::PostgresPeer;

// Every query here goes through postgres_query_registered with nullptr as its last argument.
// Leaving confirmed at false takes the path where write statements are refused.
util::Result<DatabaseQueryOutput> run(const PostgresConfig& config, const std::string& sql, bool confirmed = false) {
  return postgres_query_registered(config, sql, confirmed, nullptr);
}

using test_cells::cell_text;

// A config that would fail loudly if anything tried to connect with it.
PostgresConfig unreachable() {
  // The tests that use this config pass only if the code answers without connecting: the
  // unconfirmed-write refusal, the INSERT note and the settings checks.
  PostgresConfig c;
  c.host = "127.0.0.1";
  c.port = 1;
  c.user = "nobody";
  c.database = "none";
  return c;
}

TEST(PostgresValues, EveryTypeOnTheRealServer) {
  // postgres_peer gives nothing when no test server is set up. Every server test then returns
  // early and passes without checking anything.
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  PostgresAdmin admin(*peer);
  // unique_name keeps this type, and the tables in later tests, from clashing with other runs on
  // the same server.
  const std::string mood = test_support::unique_name("mood");
  admin.exec("CREATE TYPE " + mood + " AS ENUM ('happy', 'sad')");

  struct Case {
    std::string expr, want;
  };
  // Each want is cell_text's kind prefix followed by the value. The cases show floats as plain
  // decimals with no exponent (1e20 as 21 digits) and float4 rounding 16777217 to 16777216. They
  // show timestamptz shifted to UTC (03:04:05+02 becomes 01:04:05 UTC), fractions of a second
  // shown to at least three digits, char(3) padded, and JSON rewritten compactly with sorted keys.
  // bytea, arrays, intervals, infinite dates and numeric NaN come back as Base64 blobs.
  const std::vector<Case> kCases = {
      {"true", "text:true"},
      {"'\\x00ff'::bytea", "blob:AP8="},
      {"'x'::bytea", "blob:eA=="},
      {"'名前'::name", "text:名前"},
      {"'abc'::text", "text:abc"},
      {"'ab'::char(3)", "text:ab "},
      {"'v'::varchar", "text:v"},
      {"(-32768)::int2", "number:-32768"},
      {"2147483647::int4", "number:2147483647"},
      {"(-9223372036854775808)::int8", "number:-9223372036854775808"},
      {"4294967295::oid", "number:4294967295"},
      {"0.1::float4", "number:0.1"},
      {"1e-7::float8", "number:0.0000001"},
      {"1e20::float8", "number:100000000000000000000"},
      {"3.4e38::float4", "number:340000000000000000000000000000000000000"},
      {"1e300::float8", "number:1" + std::string(300, '0')},
      {"1e-300::float8", "number:0." + std::string(299, '0') + "1"},
      {"(-0.5)::float8", "number:-0.5"},
      {"16777217::float4", "number:16777216"},
      {"'NaN'::float8", "number:NaN"},
      {"'Infinity'::float8", "number:inf"},
      {"'-Infinity'::float4", "number:-inf"},
      {"'{\"b\": 1, \"a\": [1, 2.5]}'::json", "text:{\"a\":[1,2.5],\"b\":1}"},
      {"'{\"b\": 1, \"a\": 2}'::jsonb", "text:{\"a\":2,\"b\":1}"},
      {"'2024-02-29'::date", "text:2024-02-29"},
      {"'1999-12-31'::date", "text:1999-12-31"},
      {"'12:30:00'::time", "text:12:30:00"},
      {"'12:30:00.5'::time", "text:12:30:00.500"},
      {"'12:30:00.123456'::time", "text:12:30:00.123456"},
      {"'1970-01-01 00:00:01.25'::timestamp", "text:1970-01-01 00:00:01.250"},
      {"'2024-01-02 03:04:05+02'::timestamptz", "text:2024-01-02 01:04:05 UTC"},
      {"'infinity'::timestamp", "blob:f/////////8="},
      // The server's own text for the end of a day and for years before 1.
      {"'24:00:00'::time", "text:24:00:00"},
      {"'0001-01-01 BC'::date", "text:0001-01-01 BC"},
      {"'0044-03-15 BC'::date", "text:0044-03-15 BC"},
      {"'0001-12-31 23:59:59 BC'::timestamp", "text:0001-12-31 23:59:59 BC"},
      {"'infinity'::date", "blob:f////w=="},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "text:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"1.50::numeric", "number:1.50"},
      {"(-12.5)::numeric", "number:-12.5"},
      {"0.0050::numeric", "number:0.0050"},
      {"123456789012345678901234567890::numeric", "number:123456789012345678901234567890"},
      {"(-0.000)::numeric", "number:0.000"},
      {"10000::numeric", "number:10000"},
      {"'NaN'::numeric", "blob:AAAAAMAAAAA="},
      {"'happy'::" + mood, "text:happy"},
      {"array[1,2]", "blob:AAAAAQAAAAAAAAAXAAAAAgAAAAEAAAAEAAAAAQAAAAQAAAAC"},
      {"'1 day'::interval", "blob:AAAAAAAAAAAAAAABAAAAAA=="},
      {"null::int4", "null"},
  };
  std::string sql = "select ";
  // All expressions go into one SELECT, so column i of the single row answers case i. No separator
  // is put before the first expression.
  for (std::size_t i = 0; i < kCases.size(); ++i) sql += (i ? ", " : "") + kCases[i].expr;
  auto out = run(peer->config(), sql);
  // The type is dropped before the asserts, because a failing ASSERT returns from the test and
  // would leave the type on the server.
  admin.exec("DROP TYPE " + mood);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->rows.size(), 1u);
  ASSERT_EQ(out->rows[0].size(), kCases.size());
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    EXPECT_EQ(cell_text(out->rows[0][i]), kCases[i].want) << kCases[i].expr;
  }
  // A SELECT reports no affected-row count at all, not a count of zero.
  EXPECT_FALSE(out->affected_rows);

  // Column names come from the aliases, also for a NULL column and a bytea column.
  auto named = run(peer->config(), "select 1 as a, null as b, 'x'::bytea as c");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->columns, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PostgresValues, NumericDecoding) {
  // Packs each header word and digit as two big-endian bytes. A negative word such as -1 becomes
  // 0xFF 0xFF, its 16-bit two's complement.
  auto bytes = [](std::initializer_list<int> words) {
    std::string out;
    for (int w : words) {
      out += static_cast<char>((w >> 8) & 0xff);
      out += static_cast<char>(w & 0xff);
    }
    return out;
  };
  // ndigits, weight, sign, dscale, digits...
  EXPECT_EQ(postgres_numeric(bytes({1, -1, 0, 4, 50})), "0.0050");
  // Digits are base 10000, placed by weight: the earlier {1,-1,0,4,50} is 50 at weight -1, printed
  // as 0.0050 with dscale 4. Here a single zero digit with sign 0x4000 prints 0.00 at dscale 2.
  EXPECT_EQ(postgres_numeric(bytes({1, 0, 0x4000, 2, 0})), "0.00");  // negative zero, no sign
  // Digits 1 and 2 at weights 1 and 0 give 1 × 10000 + 2 = 10002, negated by sign 0x4000.
  EXPECT_EQ(postgres_numeric(bytes({2, 1, 0x4000, 0, 1, 2})), "-10002");
  EXPECT_EQ(postgres_numeric(bytes({1, 0, 0, 0, 10000})), std::nullopt);  // digit out of range
  // The header claims two digits but only one digit word follows.
  EXPECT_EQ(postgres_numeric(bytes({2, 0, 0, 0, 1})), std::nullopt);      // short
  EXPECT_EQ(postgres_numeric(bytes({0, 0, 0xD000, 0})), std::nullopt);    // +Infinity
}

TEST(PostgresQuery, ServerRefusesWhatTheGateReadsAsOneStatement) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  PostgresAdmin admin(*peer);
  const std::string t = test_support::unique_name("victim");
  // The table gets one row, so the estimate at the end shows whether any refused delete ran.
  admin.exec("CREATE TABLE " + t + " (id int)");
  admin.exec("INSERT INTO " + t + " VALUES (1)");

  // "#" is an operator to PostgreSQL, and the gate reads it so.
  auto hash = run(peer->config(), "select 1 # 1; delete from " + t);
  // The refusal comes back as an error result, and the delete after the semicolon must not run.
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error(), "为保护数据库，一次只能执行一条语句");

  // With standard_conforming_strings off the server reads backslash escapes that the
  // default reading does not; the gate reads the text again as that session does.
  PostgresConfig nsc = peer->config();
  // With backslash escapes read, 'a\', ' is a single string holding a quote. The semicolon after
  // it then ends the update, and the delete becomes a second statement. Read the default way, 'a\'
  // and ', ' are two strings and there is only one statement.
  nsc.database = peer->nsc_database;
  // Passing confirmed as true shows that the refusal comes from the one-statement gate, not from
  // the confirmation step.
  auto escaped = postgres_query_registered(
      nsc, "update " + t + " set id = 2 where id = 'a\\', '; delete from " + t + "; --'", true, nullptr);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "为保护数据库，一次只能执行一条语句");
  // An estimate of 1 shows the single row survived both refused statements.
  auto count = postgres_write_count(peer->config(), "delete from " + t);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(count->estimated_rows, 1u);
  admin.exec("DROP TABLE " + t);
}

// Statements whose reading by the gate and by the server once differed. Each is refused
// with the table untouched, or runs confirmed after an estimate equal to the rows it
// then changed (or after the note that no estimate is possible).
TEST(PostgresQuery, GateAndEstimateReadStatementsAsTheServerDoes) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  // The cases with standard strings off need this database, so the test fails rather than skipping
  // them quietly.
  ASSERT_FALSE(peer->nsc_database.empty()) << "KAVO_TEST_PG_NSC_DB unset";
  const std::string t = test_support::unique_name("bypass");
  constexpr std::string_view kCounted = "counted";
  constexpr std::string_view kNoEstimate = "no estimate";
  // The refusal text is the answer expected for the case with the NUL byte.
  const std::string refusal(refusal_text(SqlEngine::Postgres));
  struct Case {
    bool standard_strings_off;
    std::string sql;
    std::string want;  // kCounted, kNoEstimate, or the refusal text
  };
  // With $€$ read as a tag, ' WHERE id = 1 -- ' is a dollar-quoted value, so all five rows change
  // and the estimate must say 5, not 1. In the carriage-return case the comment ends at \r and the
  // WHERE sits inside the string given to v, again five rows. 'x\' -- ' WHERE id = 1 updates five
  // rows with standard strings on, but one with them off, where the string runs to the second
  // quote. Cut at the NUL, the DELETE has no condition.
  const std::vector<Case> kCases = {
      // Any byte from 0x80 up belongs to a dollar-quote tag.
      {false, "UPDATE " + t + " SET v = $€$ WHERE id = 1 -- $€$", std::string(kCounted)},
      {false, "UPDATE " + t + " SET v = $x→$ WHERE id = 1 -- $x→$", std::string(kCounted)},
      // "#" is an operator; a line comment also ends at a carriage return.
      {false, "UPDATE " + t + " SET n = n # 1 WHERE id = 1", std::string(kCounted)},
      {false, "UPDATE " + t + " SET n = n # length('\n WHERE id = 1 -- ')", std::string(kNoEstimate)},
      {false, "UPDATE " + t + " SET n = 1 -- \r, v = '\n WHERE id = 1 -- '", std::string(kCounted)},
      // Backslashes in plain strings, as the session reads them.
      {false, "UPDATE " + t + " SET v = 'x\\' -- ' WHERE id = 1", std::string(kCounted)},
      {true, "UPDATE " + t + " SET v = 'x\\' -- ' WHERE id = 1", std::string(kCounted)},
      {true, "DELETE FROM " + t + " WHERE v = 'x\\' OR id = 2 -- '", std::string(kCounted)},
      {true, "UPDATE " + t + " SET v = 'a\\' -- ' ; DELETE FROM " + t, "为保护数据库，一次只能执行一条语句"},
      // libpq reads the text up to a NUL.
      {false, "DELETE FROM " + t + std::string("\0 WHERE id = 1", 14), refusal},
  };
  // With strings off, the DELETE compares v with one long string and removes nothing, so its
  // estimate must be 0. In the # length(...) case the WHERE lies inside a string, and only the
  // no-estimate note is accepted.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    PostgresConfig config = peer->config();
    // Cases with standard strings off run against nsc_database.
    if (c.standard_strings_off) config.database = peer->nsc_database;
    // The admin connects to the same database the statement runs in, so the table it builds is the
    // one the statement sees.
    PostgresAdmin admin(*peer, config.database);
    // DROP IF EXISTS clears what an earlier failed case may have left, so CREATE does not fail.
    admin.exec("DROP TABLE IF EXISTS " + t);
    admin.exec("CREATE TABLE " + t + " (id int PRIMARY KEY, n int, v text)");
    admin.exec("INSERT INTO " + t + " SELECT g, g, 'v' || g FROM generate_series(1, 5) g");
    // A snapshot of every row as id:n plus v, compared again after a refusal.
    const std::string before = admin.exec("SELECT string_agg(id || ':' || n || v, ',' ORDER BY id) FROM " + t);

    // The estimate is taken before the confirmed run, so it counts against the five untouched
    // rows.
    auto estimate = postgres_write_count(config, c.sql);
    auto ran = run(config, c.sql, true);
    if (c.want == kCounted || c.want == kNoEstimate) {
      ASSERT_TRUE(estimate) << estimate.error();
      ASSERT_TRUE(ran) << ran.error();
      if (c.want == kCounted) {
        EXPECT_EQ(estimate->estimated_rows, ran->affected_rows) << estimate->note.value_or("");
      } else {
        EXPECT_EQ(estimate->note, "影响行数无法预估");
      }
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error(), c.want);
      // A refused statement may still get an estimate. If it does, it must be the no-estimate note
      // rather than a count.
      if (estimate) {
        EXPECT_EQ(estimate->note, "影响行数无法预估");
      }
      EXPECT_EQ(admin.exec("SELECT string_agg(id || ':' || n || v, ',' ORDER BY id) FROM " + t), before);
    }
    admin.exec("DROP TABLE " + t);
  }
}

// Statements that once ran unconfirmed or under their estimate, as the ordinary role of
// the test server. Each is refused, asks for confirmation, answers no estimate, or is
// counted exactly; the tables and a bystander session are checked afterwards.
TEST(PostgresQuery, EstimateIsExactOrAbsent) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  PostgresAdmin admin(*peer);
  const std::string t = test_support::unique_name("t7");
  const std::string big = test_support::unique_name("big");
  const std::string r = test_support::unique_name("r12");
  const std::string victim = test_support::unique_name("victim");
  const std::string kCounted = "counted", kNoEstimate = "no estimate", kConfirm = "confirm";
  // Finds the bystander session's pid by the application_name it sets below.
  const std::string victim_pid = "(SELECT pid FROM pg_stat_activity WHERE application_name = '" + victim + "')";
  struct Case {
    std::string sql, want, check, after;  // `check` answers `after` once the case ran
  };
  // Expected results: the CTE case deletes all 9 rows of big and row 1 of t, leaving 0 + 9 = 9,
  // and the second case empties t. Row security lets the DELETE take all ten rows of r, although a
  // count under the SELECT policy would see two. abs(n) > 5 removes ids 6 to 10, leaving 5. Cases
  // that never run confirmed leave t at 10.
  const std::vector<Case> kCases = {
      {"WITH d AS (DELETE FROM " + big + " RETURNING 1) DELETE FROM " + t + " WHERE id = 1", kNoEstimate,
       "SELECT (SELECT count(*) FROM " + big + ") + (SELECT count(*) FROM " + t + ")", "9"},
      {"WITH u AS (SELECT id FROM " + t + ") DELETE FROM " + t + " WHERE id IN (SELECT id FROM u)", kNoEstimate,
       "SELECT count(*) FROM " + t, "0"},
      // Row security: the count would go by the SELECT policy (two rows), the DELETE by its own.
      {"DELETE FROM " + r, kNoEstimate, "SELECT count(*) FROM " + r, "0"},
      // Confirmed, this one ends the bystander; the estimate must not.
      {"DELETE FROM " + t + " WHERE id = 1 AND pg_terminate_backend(" + victim_pid + ")", kNoEstimate,
       "SELECT count(*) FROM " + t, "9"},
      // After a ".", where is a column: every row changes.
      {"UPDATE " + t + " SET v = " + t + ".where - 1 = 0", kNoEstimate,
       "SELECT count(*) FROM " + t + " WHERE v = 'true'", "10"},
      // An ideographic space belongs to the name "x　where": no condition, every row.
      {"UPDATE " + t + " SET v = x\u3000WHERE - 1 = 0", kCounted, "SELECT count(*) FROM " + t + " WHERE v = 'true'",
       "10"},
      {"DELETE FROM " + t + " WHERE abs(n) > 5 AND lower(v) LIKE 'v%'", kCounted, "SELECT count(*) FROM " + t, "5"},
      {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + victim + "'", kConfirm,
       "SELECT count(*) FROM " + t, "10"},
      {"SELECT pg_advisory_lock(42)", kConfirm, "SELECT count(*) FROM " + t, "10"},
      {"SELECT U&\"pg\\005fterminate\\005fbackend\"(" + victim_pid + ")", std::string(refusal_text(SqlEngine::Postgres)),
       "SELECT count(*) FROM " + t, "10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    // All three tables are rebuilt for each case, because earlier cases delete rows or change
    // them.
    admin.exec("DROP TABLE IF EXISTS " + t + ", " + big + ", " + r);
    admin.exec("CREATE TABLE " + t + " (id int PRIMARY KEY, n int, v text, \"where\" int DEFAULT 1, \"x　where\" int DEFAULT 1)");
    admin.exec("INSERT INTO " + t + " (id, n, v) SELECT g, g, 'v' || g FROM generate_series(1, 10) g");
    admin.exec("CREATE TABLE " + big + " AS SELECT g AS id FROM generate_series(1, 9) g");
    admin.exec("CREATE TABLE " + r + " AS SELECT g AS id FROM generate_series(1, 10) g");
    // FORCE makes the policies bind the table's owner too, not only other roles.
    admin.exec("ALTER TABLE " + r + " ENABLE ROW LEVEL SECURITY");
    admin.exec("ALTER TABLE " + r + " FORCE ROW LEVEL SECURITY");
    admin.exec("CREATE POLICY see ON " + r + " FOR SELECT USING (id <= 2)");
    admin.exec("CREATE POLICY wipe ON " + r + " FOR DELETE USING (true)");
    // A fresh session for each case, tagged with the victim name, so one case that terminates it
    // cannot take the bystander away from the later cases.
    PostgresAdmin bystander(*peer);
    bystander.exec("SET application_name = '" + victim + "'");

    auto estimate = postgres_write_count(peer->config(), c.sql);
    // Checked right after the estimate: had estimating evaluated pg_terminate_backend inside the
    // condition, this query would fail.
    ASSERT_EQ(bystander.exec("SELECT 'alive'"), "alive") << "the estimate ran the condition";
    if (c.want == kCounted || c.want == kNoEstimate || c.want == kConfirm) {
      // Every case that is not refused must first fail unconfirmed with the confirmation error,
      // even a SELECT that only calls a function with side effects.
      auto unconfirmed = run(peer->config(), c.sql);
      ASSERT_FALSE(unconfirmed);
      EXPECT_EQ(unconfirmed.error(), "这是一条写语句，需要先确认后再执行");
      ASSERT_EQ(bystander.exec("SELECT 'alive'"), "alive");
      ASSERT_TRUE(estimate) << estimate.error();
      // kConfirm cases are never run confirmed, so they neither end the bystander nor take the
      // advisory lock.
      if (c.want == kConfirm) {
        EXPECT_EQ(estimate->note, "影响行数无法预估");
      } else {
        // The bystander is ended by the confirmed statement of the fourth case only.
        auto ran = run(peer->config(), c.sql, true);
        ASSERT_TRUE(ran) << ran.error();
        if (c.want == kCounted) {
          EXPECT_EQ(estimate->estimated_rows, ran->affected_rows) << estimate->note.value_or("");
        } else {
          EXPECT_EQ(estimate->note, "影响行数无法预估");
        }
      }
    } else {
      // Refused cases fail even when confirmed, and the bystander must still answer afterwards.
      auto refused = run(peer->config(), c.sql, true);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), c.want);
      ASSERT_EQ(bystander.exec("SELECT 'alive'"), "alive");
    }
    // Each case ends by comparing its check query with the expected after value.
    EXPECT_EQ(admin.exec(c.check), c.after);
  }
  admin.exec("DROP TABLE IF EXISTS " + t + ", " + big + ", " + r);
}

// Mutated writes and reads: nothing changes unconfirmed, no estimate is below the truth.
TEST(PostgresQuery, MutatedStatementsNeverRunUnconfirmedOrUnderTheirEstimate) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  PostgresAdmin admin(*peer);
  const std::string d = test_support::unique_name("d");
  // variants builds the Postgres-dialect mutations of the base statements over table d.
  const auto statements = test_variants::variants(test_variants::Dialect::kPostgres, test_variants::bases(d));
  // check_variants gets four callbacks: the estimate, a run with a confirmation flag, a snapshot
  // of d's rows, and a reset to ten fresh rows. It returns how many statements it compared, and at
  // least 20 are required so that a run comparing few cannot pass.
  const int compared = test_variants::check_variants(
      statements, [&](const std::string& sql) { return postgres_write_count(peer->config(), sql); },
      [&](const std::string& sql, bool confirmed) { return run(peer->config(), sql, confirmed); },
      [&] { return admin.exec("SELECT string_agg(id || ':' || n || v, ',' ORDER BY id) FROM " + d); },
      [&] {
        admin.exec("DROP TABLE IF EXISTS " + d);
        admin.exec("CREATE TABLE " + d + " (id int PRIMARY KEY, n int, v text)");
        admin.exec("INSERT INTO " + d + " SELECT g, g, 'v' || g FROM generate_series(1, 10) g");
      });
  EXPECT_GE(compared, 20);
  admin.exec("DROP TABLE IF EXISTS " + d);
}

TEST(PostgresQuery, WritesReadsAndLimits) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  PostgresAdmin admin(*peer);
  const std::string t = test_support::unique_name("rows");
  const std::string s = test_support::unique_name("seq");
  admin.exec("CREATE TABLE " + t + " (id int PRIMARY KEY, a text)");
  admin.exec("INSERT INTO " + t + " VALUES (1, 'x'), (2, 'y')");
  admin.exec("CREATE SEQUENCE " + s);

  // Refused without connecting, since the unreachable config is never used: the write check reads
  // the text alone.
  auto unconfirmed = run(unreachable(), "update " + t + " set a = 'z' where id = 1");
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "这是一条写语句，需要先确认后再执行");

  auto updated = run(peer->config(), "update " + t + " set a = 'z' where id = 1", true);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->affected_rows, 1u);
  EXPECT_TRUE(updated->rows.empty());
  // A write that matches nothing reports 0 rather than no count.
  auto none = run(peer->config(), "delete from " + t + " where false", true);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->affected_rows, 0u);

  // Run unconfirmed, a SELECT that calls nextval fails with the server's read-only-transaction
  // error, so an unconfirmed statement cannot advance a sequence either.
  auto side_effect = run(peer->config(), "select nextval('" + s + "')");
  ASSERT_FALSE(side_effect);
  EXPECT_NE(side_effect.error().find("read-only transaction"), std::string::npos) << side_effect.error();
  // EXPLAIN ANALYZE would execute the delete; it is refused, and the count below shows both rows
  // remain.
  auto explain = run(peer->config(), "explain analyze delete from " + t);
  ASSERT_FALSE(explain);
  EXPECT_EQ(admin.exec("SELECT count(*) FROM " + t), "2");

  // 1000 generated rows are cut to 500, with both the truncated and rows flags set.
  auto series = run(peer->config(), "select generate_series(1, 1000)");
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ(series->rows.size(), 500u);
  EXPECT_TRUE(series->truncated);
  EXPECT_TRUE(series->truncation.rows);

  // 1 MiB of three-byte characters: 262144 is not a character boundary.
  auto big = run(peer->config(), "select repeat('中', 349526)");
  // 349526 × 3 = 1048578 bytes. The cell keeps whole characters within 262144 bytes, which is
  // 87381 characters or 262143 bytes, while size_bytes reports the full length. Only the per-cell
  // flag is set, not the bytes one.
  ASSERT_TRUE(big) << big.error();
  const DatabaseCell& cell = big->rows.at(0).at(0);
  EXPECT_EQ(cell.value.size(), 262143u);
  EXPECT_EQ(cell.size_bytes, 349526u * 3);
  EXPECT_TRUE(big->truncation.cells);
  EXPECT_FALSE(big->truncation.bytes);

  // No parameters are bound, so a statement with $1 fails.
  auto placeholder = run(peer->config(), "select $1::int");
  EXPECT_FALSE(placeholder);

  auto tables = postgres_tables(peer->config());
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_NE(std::find(tables->begin(), tables->end(), t), tables->end());
  auto columns = postgres_columns(peer->config(), t);
  ASSERT_TRUE(columns) << columns.error();
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ(util::dump_compact(to_json(*columns)),
            R"([{"name":"id","data_type":"integer","nullable":false,"primary_key":true},)"
            R"({"name":"a","data_type":"text","nullable":true,"primary_key":false}])");
  // An unknown table gives an empty list, not an error.
  auto unknown = postgres_columns(peer->config(), "no_such_table");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());

  auto count = postgres_write_count(peer->config(), "delete from " + t);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(util::dump_compact(to_json(*count)), R"({"estimated_rows":2,"note":null})");
  // INSERT is answered with the no-estimate note for new rows, without connecting, as the
  // unreachable config shows.
  auto insert = postgres_write_count(unreachable(), "insert into " + t + " values (1)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->note, "新增行数不预估");

  // test_postgres returns the server version, followed by a table count when a database is named.
  auto tested = test_postgres(peer->config());
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_TRUE(tested->starts_with("PostgreSQL 15")) << *tested;
  EXPECT_TRUE(tested->ends_with(" 张表")) << *tested;
  PostgresConfig no_db = peer->config();
  // A database of only spaces counts as none, so the answer holds only the version.
  no_db.database = "  ";
  auto version_only = test_postgres(no_db);
  ASSERT_TRUE(version_only) << version_only.error();
  EXPECT_EQ(version_only->find("张表"), std::string::npos);

  admin.exec("DROP TABLE " + t);
  admin.exec("DROP SEQUENCE " + s);
}

// Large kept values of every kind are cut to the cell limit (the copy is only of the
// kept part; the memory side of that belongs to a benchmark, not a timed test).
TEST(PostgresQuery, LargeValuesAreCutToTheCellLimit) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  auto out =
      run(peer->config(),
          "select repeat('é', 3000000), decode(repeat('ab', 2000000), 'hex'), "
          "('[' || repeat('1,', 1500000) || '1]')::json, ('{\"k\": \"' || repeat('x', 2000000) || '\"}')::jsonb, "
          "'{\"b\": 1, \"a\": 2}'::jsonb");
  ASSERT_TRUE(out) << out.error();
  const auto& row = out->rows.at(0);
  struct Want {
    CellKind kind;
    std::size_t kept;
    std::uint64_t size;
  };
  // Sizes are the server's full byte counts. 3000000 two-byte é make 6000000 bytes, and decoding
  // gives 2000000 bytes. '[' plus 1500000 × '1,' plus '1]' is 3000003. The 7-byte {"k": " plus
  // 2000000 x plus "} is 2000009. The blob keeps 262144 bytes, whose Base64 is ceil(262144 / 3) ×
  // 4 = 349528 characters.
  const Want kWant[] = {
      {CellKind::Text, 262144, 6000000},
      {CellKind::Blob, 349528, 2000000},  // Base64 of 262144 bytes
      {CellKind::Text, 262144, 3000003},  // as the server wrote it, not re-written
      {CellKind::Text, 262144, 2000009},
  };
  for (std::size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row[i].kind, kWant[i].kind);
    EXPECT_EQ(row[i].value.size(), kWant[i].kept);
    EXPECT_EQ(row[i].size_bytes, kWant[i].size);
    EXPECT_TRUE(row[i].truncated);
  }
  // The kept prefixes keep the server's own spacing, such as the space after the colon in {"k": ".
  EXPECT_TRUE(row[2].value.starts_with("[1,1,"));
  EXPECT_TRUE(row[3].value.starts_with("{\"k\": \"xxx"));
  EXPECT_EQ(row[4].value, R"({"a":2,"b":1})");  // small JSON is still re-written compactly
  EXPECT_TRUE(out->truncation.cells);
}

TEST(PostgresQuery, WriteCountForms) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  PostgresAdmin admin(*peer);
  const std::string t = test_support::unique_name("est");
  const std::string u = test_support::unique_name("other");
  admin.exec("CREATE TABLE " + t + " (id int, a int)");
  admin.exec("CREATE TABLE " + u + " (id int)");
  // a = g % 3 over 1 to 10 is 0 for ids 3, 6 and 9.
  admin.exec("INSERT INTO " + t + " SELECT g, g % 3 FROM generate_series(1, 10) g");
  admin.exec("INSERT INTO " + u + " VALUES (1), (2)");

  struct Case {
    std::string sql, want;
  };
  const std::string kCannot = R"({"estimated_rows":null,"note":"影响行数无法预估"})";
  // Expected counts: a = 0 matches three rows, id <= 4 matches four, and no condition matches all
  // ten. RETURNING and a trailing semicolon still allow a count. An alias, FROM, USING or ONLY
  // each give the no-estimate note.
  const std::vector<Case> kCases = {
      {"delete from " + t + " where a = 0 returning id", R"({"estimated_rows":3,"note":null})"},
      {"update " + t + " set a = 1 where id <= 4 returning *;", R"({"estimated_rows":4,"note":null})"},
      {"delete from " + t + " returning id", R"({"estimated_rows":10,"note":null})"},
      {"delete from " + t + " x where x.id = 1", kCannot},
      {"delete from " + t + " as x where x.id = 1", kCannot},
      {"update " + t + " x set a = 1 where x.id = 1", kCannot},
      {"update " + t + " set a = " + u + ".id from " + u + " where " + t + ".id = " + u + ".id", kCannot},
      {"delete from " + t + " using " + u + " where " + t + ".id = " + u + ".id", kCannot},
      {"delete from only " + t + " where id = 1", kCannot},
      {"update only " + t + " set a = 1 where id = 1", kCannot},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto counted = postgres_write_count(peer->config(), c.sql);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(util::dump_compact(to_json(*counted)), c.want);
  }

  // A condition that would sleep for a minute is stopped at the time limit.
  const auto started = std::chrono::steady_clock::now();
  auto slow = postgres_write_count(
      peer->config(), "delete from " + t +
                          " where (select count(*) from pg_class a, pg_class b, pg_class c, pg_class d) > 0");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(util::dump_compact(to_json(*slow)), kCannot);
  EXPECT_GE(elapsed, kWriteCountTimeLimit);
  EXPECT_LT(elapsed, kWriteCountTimeLimit + std::chrono::seconds(10));
  EXPECT_EQ(admin.exec("SELECT count(*) FROM " + t), "10");
  admin.exec("DROP TABLE " + t);
  admin.exec("DROP TABLE " + u);
}

TEST(PostgresConnection, RefusesBadSettingsBeforeConnecting) {
  struct Case {
    std::string name;
    std::function<void(PostgresConfig&)> change;
    std::string want;
  };
  // The long host is 256 characters, only six of them not spaces, yet it is refused as too long,
  // so the length check counts the padding that makes a blank host empty. 129-character names are
  // over the limit, and timeouts must lie within 1000 to 120000 ms.
  const std::vector<Case> kCases = {
      {"blank host", [](auto& c) { c.host = "  "; }, "PostgreSQL 主机和用户名不能为空"},
      {"long host", [](auto& c) { c.host = std::string(250, ' ') + "hostx" + "y"; }, "PostgreSQL 连接参数过长"},
      {"long database", [](auto& c) { c.database = std::string(129, 'd'); }, "PostgreSQL 连接参数过长"},
      {"timeout low", [](auto& c) { c.connect_timeout_ms = 999; }, "连接超时必须在 1 秒 到 120 秒 之间"},
      {"timeout high", [](auto& c) { c.connect_timeout_ms = 120001; }, "连接超时必须在 1 秒 到 120 秒 之间"},
      {"cert without key",
       [](auto& c) {
         c.ssl = MysqlSsl{true, "", "/nonexistent.crt", "", true};
       },
       "PostgreSQL 客户端证书和私钥必须同时提供"},
      {"unreadable CA",
       [](auto& c) {
         c.ssl = MysqlSsl{true, "/nonexistent/ca.crt", "", "", true};
       },
       "无法读取 CA 证书：No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PostgresConfig config = unreachable();
    c.change(config);
    // Each change is applied to the unreachable config, so every refusal has to come before any
    // connection attempt.
    auto got = postgres_connection(config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  // A default config with no database is refused for listing tables; a 129-character or empty
  // table name is refused before connecting.
  EXPECT_EQ(postgres_tables(PostgresConfig{}).error(), "请先指定数据库名，PostgreSQL 需要它才能列出表和字段");
  EXPECT_EQ(postgres_columns(unreachable(), std::string(129, 't')).error(), "表名无效");
  EXPECT_EQ(postgres_columns(unreachable(), "").error(), "表名无效");
}

// Answers every SSLRequest with "N", as a server without TLS does.
class NoTlsServer {
 public:
  // Binds loopback with port 0 so the system picks a free port, which getsockname then reads back.
  NoTlsServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread serves a single client: it waits for all 8 bytes of the request, answers N, then
    // reads until the client closes and records whether anything more arrived.
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[8];
      if (::recv(client, request, sizeof request, MSG_WAITALL) == 8) (void)::send(client, "N", 1, 0);
      char rest[256];
      while (::recv(client, rest, sizeof rest, 0) > 0) {
        got_more_ = true;
      }
      ::close(client);
    });
  }
  // The listener is shut down before it is closed, so a thread still blocked in accept returns and
  // join completes.
  ~NoTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  bool got_more() const { return got_more_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Atomic because the server thread writes it and the test thread reads it.
  std::atomic<bool> got_more_{false};
};

TEST(PostgresConnection, TlsRequiredVerifiedOrRefused) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  // Asks pg_stat_ssl whether this very backend's connection uses TLS, and returns the cell as
  // text.
  auto uses_tls = [](const PostgresConfig& c) -> util::Result<std::string> {
    auto out = postgres_query_registered(c, "select ssl from pg_stat_ssl where pid = pg_backend_pid()", false, nullptr);
    if (!out) return util::err(out.error());
    return cell_text(out->rows.at(0).at(0));
  };
  PostgresConfig verified = peer->config();
  verified.ssl = MysqlSsl{true, peer->ca, "", "", true};
  EXPECT_EQ(uses_tls(verified).value(), "text:true");
  // The same CA in DER form is also accepted.
  verified.ssl->ca_path = peer->ca_der;
  EXPECT_EQ(uses_tls(verified).value(), "text:true");

  PostgresConfig untrusted = peer->config();
  // With verification on and no CA given, the connection is refused.
  untrusted.ssl = MysqlSsl{true, "", "", "", true};
  auto refused = uses_tls(untrusted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("无法连接 PostgreSQL：")) << refused.error();

  // With verification off, TLS is still used even though host name and certificate go unchecked.
  PostgresConfig unchecked = peer->config();
  unchecked.host = "localhost";
  unchecked.ssl = MysqlSsl{true, "", "", "", false};
  EXPECT_EQ(uses_tls(unchecked).value(), "text:true");

  // A file that is not a certificate must fail to parse; it is removed before the asserts, so a
  // failure does not leave it behind.
  const auto garbage = std::filesystem::temp_directory_path() / test_support::unique_name("garbage");
  std::ofstream(garbage) << "not a certificate";
  PostgresConfig bad_ca = verified;
  bad_ca.ssl->ca_path = garbage.string();
  auto parsed = postgres_connection(bad_ca);
  std::filesystem::remove(garbage);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("无法解析 CA 证书：")) << parsed.error();

  // Client certificate login; the key file is world-readable, which libpq alone refuses.
  PostgresConfig client = peer->config();
  client.user = peer->cert_user;
  client.password = "";
  client.ssl = MysqlSsl{true, peer->ca, peer->client_cert, peer->client_key, true};
  EXPECT_EQ(uses_tls(client).value(), "text:true");
  // Pointing the key path at the CA certificate leaves a certificate with no matching key.
  client.ssl->key_path = peer->ca;
  auto mismatched = postgres_connection(client);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().starts_with("无法解析 PostgreSQL 客户端证书或私钥：")) << mismatched.error();

  // With TLS enabled but unverified, a server that declines TLS gets an error rather than a
  // plaintext connection.
  NoTlsServer plain;
  PostgresConfig downgrade = peer->config();
  downgrade.port = plain.port();
  downgrade.ssl = MysqlSsl{true, "", "", "", false};
  auto declined = postgres_connection(downgrade);
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("server does not support SSL"), std::string::npos) << declined.error();
}

namespace fs = std::filesystem;

// Accepts connections and never answers: a connect waits there for its whole time-out.
class SilentServer {
 public:
  SilentServer() {
    // SOCK_CLOEXEC keeps the child process started in the kill test from inheriting the listening
    // socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (client_ >= 0) ::close(client_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits up to `timeout` for a client and for its first bytes (libpq's SSLRequest,
  // written once its files are in hand).
  bool wait_for_request(std::chrono::milliseconds timeout) {
    // Both polls use the same timeout, so the wait can last up to twice that long.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    // The accepted client stays open in client_ until destruction, leaving the connection waiting
    // for an answer.
    client_ = ::accept(fd_, nullptr, nullptr);
    if (client_ < 0) return false;
    pollfd c{client_, POLLIN, 0};
    return ::poll(&c, 1, static_cast<int>(timeout.count())) > 0;
  }

 private:
  int fd_ = -1, client_ = -1;
  std::uint16_t port_ = 0;
};

// Killed while connecting with a client certificate (the connect time-out can be two
// minutes), the process leaves no copy of the private key anywhere under its temporary
// or data folders.
TEST(PostgresConnection, KilledWhileConnectingLeavesNoKeyCopy) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  std::ifstream key_in(peer->client_key, std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  // The key must be long enough for a 48-byte needle taken from its middle.
  ASSERT_GT(key.size(), 100u);
  // A line from the middle of the key: found in any copy, whatever its line endings.
  const std::string needle = key.substr(key.size() / 2, 48);

  // The tmp and data folders both sit under one TempDir, which is scanned afterwards.
  test_support::TempDir dir;
  const fs::path tmp = dir.path() / "tmp", data = dir.path() / "data";
  fs::create_directories(tmp);
  fs::create_directories(data);
  auto env = test_support::environment_with_data_in(data.string());
  env.push_back("TMPDIR=" + tmp.string());

  SilentServer silent;
  // connect_timeout_ms is at the 120000 maximum, so the child is still connecting when it is
  // killed.
  util::Json config = {{"host", "127.0.0.1"},
                       {"port", silent.port()},
                       {"user", peer->cert_user},
                       {"password", ""},
                       {"connect_timeout_ms", 120000},
                       {"ssl",
                        {{"enabled", true},
                         {"ca_path", peer->ca},
                         {"cert_path", peer->client_cert},
                         {"key_path", peer->client_key},
                         {"reject_unauthorized", true}}}};
  {
    test_support::ChildProcess child(
        {KAVO_INVOKE_PATH, "database_test_postgres", util::dump_compact(util::Json{{"config", config}})}, env);
    ASSERT_TRUE(child.started());
    // The first bytes reaching the server mean the connect already has its files in hand, so any
    // copy of the key exists by now.
    ASSERT_TRUE(silent.wait_for_request(std::chrono::seconds(60))) << "the connect never reached the server";
    ::kill(child.pid(), SIGKILL);
    // The block ends the child object before the folders are scanned.
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 128 + SIGKILL);
  }
  // No entry may carry the temporary-name prefix checked below, and no file may contain the
  // needle.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_FALSE(entry.path().filename().string().starts_with("kavo-pg-"));
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(needle), std::string::npos) << "a copy of the client key was left behind";
  }
}

TEST(PostgresConnection, IgnoresPgEnvironment) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  // Each variable below would change the connection if libpq consulted it.
  ::setenv("PGHOSTADDR", "192.0.2.1", 1);
  ::setenv("PGDATABASE", "no_such_database", 1);
  ::setenv("PGOPTIONS", "-c default_transaction_read_only=on", 1);
  ::setenv("PGSSLMODE", "require", 1);
  ::setenv("PGCONNECT_TIMEOUT", "1", 1);
  PostgresConfig config = peer->config();
  // With host set to localhost, PGHOSTADDR would redirect the connection if libpq read it.
  config.host = "localhost";
  config.database = "";  // the server's default: the user's own database name
  auto out = postgres_query_registered(
      config, "select current_database(), current_setting('default_transaction_read_only')", false, nullptr);
  // The variables are unset before the asserts, so a failure cannot leave them set for later tests
  // in the same process.
  for (const char* v : {"PGHOSTADDR", "PGDATABASE", "PGOPTIONS", "PGSSLMODE", "PGCONNECT_TIMEOUT"}) ::unsetenv(v);
  ASSERT_TRUE(out) << out.error();
  // The user's own database and read_only off show that PGDATABASE and PGOPTIONS were ignored.
  EXPECT_EQ(cell_text(out->rows.at(0).at(0)), "text:" + peer->user);
  EXPECT_EQ(cell_text(out->rows.at(0).at(1)), "text:off");
}

}  // namespace
}  // namespace commands
