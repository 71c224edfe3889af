#pragma once
// The statement gate of the Database tool: only one statement may run, led by a read
// verb of its engine or by INSERT, UPDATE, DELETE (and REPLACE where the engine has
// it); writes need the user's confirmation, everything else is refused with a fixed
// text. Decisions work on the blanked text of sql_text.hpp. Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/database/sql_text.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

// The engine's refusal text, which lists what the tool allows.
std::string_view refusal_text(SqlEngine engine);

struct StatementTarget {
  std::string verb;                  // leading verb (after any WITH clauses), ASCII lower case
  std::optional<std::string> table;  // target of a write, as written (quoted names keep quotes)
  std::size_t verb_end = 0;          // byte offset just after the verb
  std::size_t table_end = 0;         // just after the table; verb_end when there is none
};

// Finds the verb and, for insert/update/delete/replace, the target table. Nothing when
// the statement does not start with a word or its WITH clauses cannot be followed.
std::optional<StatementTarget> statement_target(const StrippedStatement& statement);

enum class SqlKind { Read, Write, Refused };

struct Classified {
  SqlKind kind = SqlKind::Refused;
  std::optional<std::string> operation;  // write verb in lower case, when found
  std::optional<std::string> table;      // write target, when found
  std::optional<std::string> reason;     // refusal text, only for Refused
  friend bool operator==(const Classified&, const Classified&) = default;
};

// The answer of `database_classify_sql`; same fields as the gate's classification.
using SqlClassification = Classified;

// Errors are those of stripped_statement. Refused, besides verbs outside the engine's
// lists: statements the server may read otherwise than the blanking does (an executable
// comment, a NUL byte); on MySQL, SELECT ... INTO OUTFILE or DUMPFILE (a file written on
// the server host); on SQLite, the PRAGMAs whose setting holds for the whole process
// (also through their pragma_ table functions). A SQLite PRAGMA is a read only when it
// is known to report and nothing else; any other PRAGMA is a write with operation
// "pragma". A read that calls a function acting outside the tables (sql_functions.hpp)
// is a write with neither operation nor table, so it runs only once confirmed; on
// SQLite such functions are refused. The overload without rules reads with
// default_quote_rules(engine).
util::Result<Classified> classify_statement(SqlEngine engine, std::string_view sql);
util::Result<Classified> classify_statement(SqlEngine engine, QuoteRules rules, std::string_view sql);

// Every query command calls this before it connects. Answers a read, or a write when
// `confirmed`; an unconfirmed write fails with "这是一条写语句，需要先确认后再执行" and a
// refused statement with the engine's refusal text.
util::Result<Classified> gate(SqlEngine engine, std::string_view sql, bool confirmed);

// The gate again on the connection that is about to run the statement, with the quote
// rules that session reports. A statement this reading classifies otherwise than
// `first` (what the caller's gate answered before connecting) is refused with the
// engine's refusal text: the server would run something the user was not shown.
util::Result<Classified> gate_in_session(SqlEngine engine, QuoteRules rules, std::string_view sql, bool confirmed,
                                         const Classified& first);

// {"kind": "read"|"write"|"refused", "operation", "table", "reason"}, absent fields null.
util::Json to_json(const SqlClassification& classification);

// Body of the `database_classify_sql` command: engine name "mysql", "postgres" or
// "sqlite" (else "未知的数据库引擎：{name}"), then the classification as JSON.
util::Result<util::Json> database_classify_sql(std::string_view engine, std::string_view sql);

}  // namespace commands
