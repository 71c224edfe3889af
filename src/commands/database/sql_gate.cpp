#include "commands/database/sql_gate.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "commands/database/sql_functions.hpp"
#include "util/ascii.hpp"
#include "util/echo.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace {

constexpr std::string_view kUnconfirmedWrite = "这是一条写语句，需要先确认后再执行";

struct EngineRules {
  std::span<const std::string_view> read_verbs;
  bool has_replace;
  std::string_view refusal;
};

constexpr std::array<std::string_view, 5> kMySqlReads = {"select", "describe", "desc", "show", "explain"};
constexpr std::array<std::string_view, 4> kPostgresReads = {"select", "show", "table", "explain"};
constexpr std::array<std::string_view, 3> kSqliteReads = {"select", "pragma", "explain"};

EngineRules rules_for(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::MySql:
      return {kMySqlReads, true,
              "为保护数据库，MySQL 工具目前只允许读取（SELECT、WITH、DESCRIBE、SHOW、EXPLAIN）"
              "和增删改数据（INSERT、UPDATE、DELETE、REPLACE）"};
    case SqlEngine::Postgres:
      return {kPostgresReads, false,
              "为保护数据库，PostgreSQL 工具目前只允许读取（SELECT、WITH、SHOW、TABLE、EXPLAIN）"
              "和增删改数据（INSERT、UPDATE、DELETE）"};
    case SqlEngine::Sqlite:
      return {kSqliteReads, true,
              "为保护本地数据，数据库工具目前只允许读取（SELECT、WITH、PRAGMA、EXPLAIN）"
              "和增删改数据（INSERT、UPDATE、DELETE、REPLACE）"};
  }
  return rules_for(SqlEngine::MySql);
}

bool contains(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Words that may stand between a write verb and its table.
std::span<const std::string_view> target_skip_words(std::string_view verb) {
  static constexpr std::array<std::string_view, 6> kUpdate = {"or", "abort", "fail", "ignore", "replace", "rollback"};
  static constexpr std::array<std::string_view, 6> kInsert = {"into",    "ignore", "low_priority",
                                                              "delayed", "or",     "replace"};
  static constexpr std::array<std::string_view, 1> kDelete = {"from"};
  if (verb == "update") return kUpdate;
  if (verb == "insert" || verb == "replace") return kInsert;
  if (verb == "delete") return kDelete;
  return {};
}

bool is_write_verb(std::string_view verb) {
  return verb == "insert" || verb == "update" || verb == "delete" || verb == "replace";
}

// Steps over "WITH [RECURSIVE] name [(cols)] AS [modifiers] (...) [, ...]" and answers the
// word that follows the last clause. The loop always advances, so it ends.
std::optional<Word> verb_after_with(std::string_view text, std::size_t pos) {
  while (true) {
    pos = util::skip_space(text, pos);
    if (pos < text.size() && text[pos] == '(') {
      auto after = skip_paren_group(text, pos);
      if (!after) return std::nullopt;
      pos = *after;
      continue;
    }
    auto word = read_word(text, pos);
    if (!word) return std::nullopt;
    pos = word->end;
    if (!util::ascii_iequals(word->text, "as")) continue;

    pos = util::skip_space(text, pos);
    if (pos >= text.size() || text[pos] != '(') continue;
    auto after = skip_paren_group(text, pos);
    if (!after) return std::nullopt;
    pos = util::skip_space(text, *after);
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      continue;
    }
    return read_word(text, pos);
  }
}

// First span that starts at or after `pos`, or nullptr.
const LiteralSpan* next_span(const StrippedStatement& st, std::size_t pos) {
  auto it = std::lower_bound(st.literal_spans.begin(), st.literal_spans.end(), pos,
                             [](const LiteralSpan& s, std::size_t p) { return s.start < p; });
  return it != st.literal_spans.end() ? &*it : nullptr;
}

void find_table(const StrippedStatement& st, StatementTarget& target) {
  const std::string_view text = st.stripped;
  const auto skips = target_skip_words(target.verb);
  std::size_t pos = target.verb_end;
  while (true) {
    const LiteralSpan* span = next_span(st, pos);
    if (span && span->start == pos) {
      target.table = st.source.substr(span->start, span->end - span->start);
      target.table_end = span->end;
      return;
    }
    // A blanked literal reads as white space; stop at its start to take it as the name.
    std::size_t after_space = util::skip_space(text, pos);
    if (span && span->start < after_space) after_space = span->start;
    if (after_space != pos) {
      pos = after_space;
      continue;
    }
    auto word = read_word(text, pos);
    if (!word) return;
    if (contains(skips, util::ascii_lower(word->text))) {
      pos = word->end;
      continue;
    }
    target.table = st.source.substr(pos, word->end - pos);
    target.table_end = word->end;
    return;
  }
}

// True when the first white-space-separated token is exactly "with" in any case.
bool starts_with_with_token(std::string_view text) {
  std::size_t start = util::skip_space(text, 0);
  if (!util::ascii_iequals(text.substr(start, 4), "with")) return false;
  std::size_t after = start + 4;
  return after == text.size() || util::skip_space(text, after) != after;
}

Classified refused(SqlEngine engine) {
  return {SqlKind::Refused, std::nullopt, std::nullopt, std::string(refusal_text(engine))};
}

// Calls `on_word` for every word of the blanked text, inside parentheses too.
template <class OnWord>
void each_word(std::string_view text, OnWord on_word) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto word = read_word(text, pos)) {
      on_word(util::ascii_lower(word->text));
      pos = word->end;
    } else {
      ++pos;
    }
  }
}

// MySQL's SELECT ... INTO OUTFILE / INTO DUMPFILE writes a file on the server host.
bool writes_server_file(std::string_view stripped) {
  bool after_into = false;
  bool found = false;
  each_word(stripped, [&](const std::string& word) {
    found = found || (after_into && (word == "outfile" || word == "dumpfile"));
    after_into = word == "into";
  });
  return found;
}

// SQLite PRAGMAs whose setting holds for every connection of the process (the
// application's own store included), or that this tool will not run for the same reason.
constexpr std::string_view kProcessWidePragmas[] = {
    "hard_heap_limit", "soft_heap_limit", "temp_store_directory", "data_store_directory",
    "mmap_size",       "threads",         "shrink_memory"};

// PRAGMAs that only report when written without an argument.
constexpr std::string_view kReportingPragmas[] = {
    "application_id",   "auto_vacuum",       "automatic_index",          "busy_timeout",
    "cache_size",       "cache_spill",       "cell_size_check",          "checkpoint_fullfsync",
    "collation_list",   "compile_options",   "count_changes",            "data_version",
    "database_list",    "default_cache_size", "defer_foreign_keys",      "empty_result_callbacks",
    "encoding",         "foreign_key_check", "foreign_keys",             "freelist_count",
    "full_column_names", "fullfsync",        "function_list",            "ignore_check_constraints",
    "integrity_check",  "journal_mode",      "journal_size_limit",       "legacy_alter_table",
    "locking_mode",     "max_page_count",    "module_list",              "page_count",
    "page_size",        "pragma_list",       "query_only",               "quick_check",
    "read_uncommitted", "recursive_triggers", "reverse_unordered_selects", "schema_version",
    "secure_delete",    "short_column_names", "synchronous",             "table_list",
    "temp_store",       "trusted_schema",    "user_version"};

// PRAGMAs whose argument names what to report on (a table, an index, a row limit).
constexpr std::string_view kReportingPragmasWithArgument[] = {
    "table_info",        "table_xinfo",     "table_list",      "index_info", "index_xinfo",
    "index_list",        "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};

// True when the text names the table function of a process-wide PRAGMA, which runs that
// PRAGMA with the function's argument as its value (SELECT * FROM pragma_soft_heap_limit(1)).
// Looked for anywhere, literals included: a quoted name reaches the same function.
bool names_process_wide_pragma_function(std::string_view source) {
  const std::string lower = util::ascii_lower(source);
  return std::any_of(std::begin(kProcessWidePragmas), std::end(kProcessWidePragmas), [&](std::string_view name) {
    return lower.find("pragma_" + std::string(name)) != std::string::npos;
  });
}

// The first name at or after `pos` past white space, as a word or as the inside of a
// quoted name (blanked, so it reads as white space), in ASCII lower case, with the
// position after it.
std::optional<std::pair<std::string, std::size_t>> sqlite_name_at(const StrippedStatement& st, std::size_t pos) {
  const LiteralSpan* span = next_span(st, pos);
  pos = util::skip_space(st.stripped, pos);
  if (span && span->start < pos) pos = span->start;
  if (span && span->start == pos && span->end - span->start >= 2) {
    return std::pair{util::ascii_lower(std::string_view(st.source).substr(pos + 1, span->end - pos - 2)), span->end};
  }
  auto word = read_word(st.stripped, pos);
  if (!word) return std::nullopt;
  return std::pair{util::ascii_lower(word->text), word->end};
}

// PRAGMA [schema.]name [= value | (value)], from just after the word PRAGMA.
Classified sqlite_pragma(SqlEngine engine, const StrippedStatement& st, std::size_t pos) {
  const std::string_view text = st.stripped;
  const Classified write{SqlKind::Write, std::string("pragma"), std::nullopt, std::nullopt};
  auto name = sqlite_name_at(st, pos);
  if (!name) return write;
  if (std::size_t dot = util::skip_space(text, name->second); dot < text.size() && text[dot] == '.') {
    name = sqlite_name_at(st, dot + 1);
    if (!name) return write;
  }
  if (contains(kProcessWidePragmas, name->first)) return refused(engine);
  const std::size_t rest = util::skip_space(text, name->second);
  const bool has_argument = rest < text.size() && text[rest] != ';';
  const bool reads = has_argument ? contains(kReportingPragmasWithArgument, name->first)
                                  : contains(kReportingPragmas, name->first);
  return reads ? Classified{SqlKind::Read} : write;
}

// The position after the word PRAGMA of "PRAGMA ..." or "EXPLAIN [QUERY PLAN] PRAGMA ...".
std::optional<std::size_t> pragma_start(std::string_view text, const StatementTarget& target) {
  if (target.verb == "pragma") return target.verb_end;
  if (target.verb != "explain") return std::nullopt;
  std::size_t pos = target.verb_end;
  for (std::string_view expected : {"query", "plan"}) {
    auto word = read_word(text, util::skip_space(text, pos));
    if (!word || !util::ascii_iequals(word->text, expected)) break;
    pos = word->end;
  }
  auto word = read_word(text, util::skip_space(text, pos));
  if (!word || !util::ascii_iequals(word->text, "pragma")) return std::nullopt;
  return word->end;
}

}  // namespace

std::string_view refusal_text(SqlEngine engine) { return rules_for(engine).refusal; }

std::optional<StatementTarget> statement_target(const StrippedStatement& statement) {
  const std::string_view text = statement.stripped;
  auto verb = read_word(text, util::skip_space(text, 0));
  if (!verb) return std::nullopt;
  if (util::ascii_iequals(verb->text, "with")) {
    verb = verb_after_with(text, verb->end);
    if (!verb) return std::nullopt;
  }
  StatementTarget target{util::ascii_lower(verb->text), std::nullopt, verb->end, verb->end};
  if (is_write_verb(target.verb)) find_table(statement, target);
  return target;
}

util::Result<Classified> classify_statement(SqlEngine engine, std::string_view sql) {
  return classify_statement(engine, default_quote_rules(engine), sql);
}

util::Result<Classified> classify_statement(SqlEngine engine, QuoteRules rules, std::string_view sql) {
  auto statement = stripped_statement(engine, rules, sql);
  if (!statement) return util::err(std::move(statement).error());
  if (statement->unreadable) return refused(engine);
  if (engine == SqlEngine::MySql && writes_server_file(statement->stripped)) return refused(engine);
  if (engine == SqlEngine::Sqlite && names_process_wide_pragma_function(statement->source)) return refused(engine);
  const FunctionEffects effects = function_effects(engine, statement->source);
  if (effects == FunctionEffects::kRefused) return refused(engine);

  auto target = statement_target(*statement);
  if (!target) {
    // A WITH whose main statement cannot be followed may still write: ask first.
    if (starts_with_with_token(statement->stripped)) return Classified{SqlKind::Write};
    return refused(engine);
  }
  if (engine == SqlEngine::Sqlite) {
    if (auto pragma = pragma_start(statement->stripped, *target)) return sqlite_pragma(engine, *statement, *pragma);
  }
  const EngineRules verbs = rules_for(engine);
  if (contains(verbs.read_verbs, target->verb)) {
    // The read-only session stops data changes, not these calls: the user confirms them.
    if (effects == FunctionEffects::kNeedsConfirmation) return Classified{SqlKind::Write};
    return Classified{SqlKind::Read};
  }
  if (is_write_verb(target->verb) && (target->verb != "replace" || verbs.has_replace)) {
    return Classified{SqlKind::Write, target->verb, target->table, std::nullopt};
  }
  return refused(engine);
}

namespace {

util::Result<Classified> gated(util::Result<Classified> classified, bool confirmed) {
  if (!classified) return classified;
  if (classified->kind == SqlKind::Write && !confirmed) {
    return util::err(std::string(kUnconfirmedWrite));
  }
  if (classified->kind == SqlKind::Refused) return util::err(*classified->reason);
  return classified;
}

}  // namespace

util::Result<Classified> gate(SqlEngine engine, std::string_view sql, bool confirmed) {
  return gated(classify_statement(engine, sql), confirmed);
}

util::Result<Classified> gate_in_session(SqlEngine engine, QuoteRules rules, std::string_view sql, bool confirmed,
                                         const Classified& first) {
  auto again = gated(classify_statement(engine, rules, sql), confirmed);
  if (again && *again != first) return util::err(std::string(refusal_text(engine)));
  return again;
}

util::Json to_json(const SqlClassification& c) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
  const char* kind = c.kind == SqlKind::Read ? "read" : c.kind == SqlKind::Write ? "write" : "refused";
  util::Json out = util::Json::object();
  out["kind"] = kind;
  out["operation"] = text_or_null(c.operation);
  out["table"] = text_or_null(c.table);
  out["reason"] = text_or_null(c.reason);
  return out;
}

util::Result<util::Json> database_classify_sql(std::string_view engine, std::string_view sql) {
  auto parsed = engine_from_name(engine);
  if (!parsed) return util::err("未知的数据库引擎：" + util::echo(engine));
  auto classified = classify_statement(*parsed, sql);
  if (!classified) return util::err(std::move(classified).error());
  return to_json(*classified);
}

}  // namespace commands
