#pragma once
// Before a confirmed UPDATE or DELETE runs, the Database tool shows how many rows it
// would touch. row_estimate turns such a statement into a SELECT COUNT(*) over the same
// table and condition, or into a note when no honest estimate is possible; write_count
// runs that count through an engine-supplied runner. Pure apart from the runner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/database/sql_text.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::string_view kNoteInsertNotEstimated = "新增行数不预估";
inline constexpr std::string_view kNoteCannotEstimate = "影响行数无法预估";

// How long a write-count command lets its count statement run. A count still running
// then is stopped and answered with kNoteCannotEstimate, so a slow condition cannot hold
// up the confirmation that waits for the estimate.
inline constexpr std::chrono::milliseconds kWriteCountTimeLimit{5000};

// Exactly one of the two is set.
struct RowEstimate {
  std::optional<std::string> count_statement;
  std::optional<std::string> note;
  friend bool operator==(const RowEstimate&, const RowEstimate&) = default;
};

// Never fails: INSERT and REPLACE answer kNoteInsertNotEstimated, anything that cannot
// be counted (reads, refused or malformed statements, joins, LIMIT, ORDER BY, UNION,
// qualified names, parentheses before WHERE, a DELETE target with an alias, USING or
// anything else before WHERE, UPDATE ... FROM, ONLY) answers kNoteCannotEstimate. A
// trailing RETURNING clause is left out of the count.
RowEstimate row_estimate(SqlEngine engine, std::string_view sql);
RowEstimate row_estimate(SqlEngine engine, QuoteRules rules, std::string_view sql);

// The answer of the write-count commands. Exactly one of the two is non-null.
struct WriteCount {
  std::optional<std::uint64_t> estimated_rows;
  std::optional<std::string> note;
  friend bool operator==(const WriteCount&, const WriteCount&) = default;
};

// {"estimated_rows": n | null, "note": text | null}
util::Json to_json(const WriteCount& count);

// Runs one counting statement on the engine's connection. An error is the command's
// error (the connection could not be opened, or the engine treats every failure as
// fatal); an empty answer means the count could not be read and becomes the
// kNoteCannotEstimate note. Called at most once, and only when there is a statement
// to run, so a back end may open its connection lazily inside it.
using CountRunner = std::function<util::Result<std::optional<std::uint64_t>>(std::string_view count_statement)>;

// row_estimate, then the runner for a count statement; a note never reaches the runner.
util::Result<WriteCount> write_count(SqlEngine engine, std::string_view sql, const CountRunner& run_count);

// For servers whose reading of quotes depends on the session (MySQL's sql_mode,
// PostgreSQL's standard_conforming_strings): the runner opens its connection, reads the
// session's quote rules and asks this function for the count statement to run. Nothing
// comes back when, read with those rules, the statement cannot be counted or is not the
// statement the default reading classified; the runner then answers an empty count.
using CountStatementFor = std::function<std::optional<std::string>(const QuoteRules& rules)>;
using SessionCountRunner = std::function<util::Result<std::optional<std::uint64_t>>(const CountStatementFor&)>;

// As write_count; a note under the default reading answers without calling the runner.
util::Result<WriteCount> write_count_in_session(SqlEngine engine, std::string_view sql,
                                                const SessionCountRunner& run_count);

}  // namespace commands
