#pragma once
// Which functions a statement calls, as far as its text shows, for the two decisions the
// gate and the row estimate take on them:
//
// - A read that calls a function acting outside the tables (ending sessions, writing
//   server files, running SQL through another connection, taking locks) is not a read:
//   the read-only transaction does not stop it. Such a statement asks for confirmation;
//   on SQLite, whose functions run inside this program, the unsafe ones are refused.
// - The row estimate runs the user's condition before the user has confirmed anything,
//   so it is built only when every function the condition calls is a built-in without
//   effects (comparison, arithmetic, string, date and type functions).
//
// Each engine's lists live in sql_functions.cpp, in one place each. Pure and thread-safe.

#include <cstddef>
#include <string_view>

#include "commands/database/sql_text.hpp"

namespace commands {

// What the statement's calls make of it.
enum class FunctionEffects {
  kNone,        // nothing known to act outside the tables
  kNeedsConfirmation,
  kRefused,     // SQLite: functions that reach into this program (fts3_tokenizer, load_extension)
};

// Looks for the names of the known functions with effects anywhere in the source text,
// literals and comments included (a name in a string may still be run, for example by
// PostgreSQL's query_to_xml or dblink, which are on the list themselves), in ASCII lower
// case, as whole words or by their known prefixes.
FunctionEffects function_effects(SqlEngine engine, std::string_view source);

// True when every "(" in the blanked text in [from, to) opens a group, a subquery, or
// the call of a function on the engine's list of built-ins without effects. A call of a
// qualified name (s.f(...)) or of a quoted name ("f"(...)) is never on the list.
bool calls_only_effect_free_functions(SqlEngine engine, const StrippedStatement& statement, std::size_t from,
                                      std::size_t to);

}  // namespace commands
