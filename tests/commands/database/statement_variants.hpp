#pragma once
// A small generator of statement variants for the differential checks of the gate and
// the row estimate against the real servers: each base statement is written with single
// spaces between its tokens, and every variant replaces one of those spaces with a
// comment, a line break, a blank the servers do not read as a blank, or a keyword-bearing
// comment. Whatever a variant means to the server, the tool must not change anything
// without confirmation, and an estimate must not be below the rows the write changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_variants {

enum class Dialect { kMysql, kPostgres, kSqlite };

inline std::vector<std::string> separators(Dialect dialect) {
  std::vector<std::string> out = {"/**/",           "\n",       "\t",        " -- c\n",
                                  " /* ; where */ ", "\u3000",   "\u00a0",    "\u200b",
                                  " /* ' */ ",      "\r\n"};
  if (dialect == Dialect::kMysql) out.push_back(" # where\n");
  if (dialect != Dialect::kSqlite) out.push_back("$");
  return out;
}

// Every base once as written, then one variant per (space, separator) pair.
inline std::vector<std::string> variants(Dialect dialect, const std::vector<std::string>& bases) {
  const auto seps = separators(dialect);
  std::vector<std::string> out;
  for (const std::string& base : bases) {
    out.push_back(base);
    std::size_t space = base.find(' ');
    for (std::size_t n = 0; space != std::string::npos; space = base.find(' ', space + 1), ++n) {
      // Two separators per space, taken in turn, keep the run short but cover each kind.
      for (std::size_t k = 0; k < 2; ++k) {
        const std::string& sep = seps[(n * 2 + k) % seps.size()];
        out.push_back(base.substr(0, space) + sep + base.substr(space + 1));
      }
    }
  }
  return out;
}

// The writes and reads mutated, over a table `t` of ten rows (id 1..10, n = id, v 'v' || id).
inline std::vector<std::string> bases(const std::string& t) {
  return {
      "DELETE FROM " + t + " WHERE id = 1",
      "UPDATE " + t + " SET n = n + 100 WHERE id > 7",
      "UPDATE " + t + " SET v = 'w' WHERE v = 'v2' OR id = 3",
      "DELETE FROM " + t + " WHERE id IN ( SELECT id FROM " + t + " WHERE n < 3 )",
      "SELECT * FROM " + t + " WHERE id = 1",
  };
}

// Runs every statement against a freshly reset table: unconfirmed, the table must stay as
// it was; with an estimate, the confirmed write must change at most that many rows.
// `estimate(sql)` answers a util::Result<WriteCount>, `run(sql, confirmed)` a
// util::Result<DatabaseQueryOutput>, `fingerprint()` the table's content as text.
// Answers how many statements were estimated and then ran, so that a caller can make
// sure the run was not empty.
template <class Estimate, class Run, class Fingerprint, class Reset>
int check_variants(const std::vector<std::string>& statements, Estimate estimate, Run run, Fingerprint fingerprint,
                   Reset reset) {
  int compared = 0;
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    reset();
    const std::string before = fingerprint();
    (void)run(sql, false);
    EXPECT_EQ(fingerprint(), before) << "changed without confirmation";
    auto counted = estimate(sql);
    if (!counted || !counted->estimated_rows) continue;
    auto ran = run(sql, true);
    if (!ran || !ran->affected_rows) continue;
    EXPECT_GE(*counted->estimated_rows, *ran->affected_rows) << "estimate below the rows changed";
    ++compared;
  }
  return compared;
}

}  // namespace test_variants
