#include "commands/database/sql_functions.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "util/ascii.hpp"

namespace commands {
namespace {

using Names = std::span<const std::string_view>;

bool listed(Names names, std::string_view word) { return std::find(names.begin(), names.end(), word) != names.end(); }

bool has_listed_prefix(Names prefixes, std::string_view word) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return word.starts_with(p); });
}

// ---- Functions that act outside the tables -------------------------------------------

// PostgreSQL: administration, server files, large objects (lo_export writes a server
// file), SQL run elsewhere or from a text (dblink, query_to_xml, ts_stat), replication
// slots, advisory locks, settings and notifications.
constexpr std::string_view kPostgresEffects[] = {
    "pg_terminate_backend", "pg_cancel_backend",      "pg_reload_conf",         "pg_rotate_logfile",
    "pg_file_write",        "pg_file_rename",         "pg_file_unlink",         "pg_file_sync",
    "set_config",           "pg_notify",              "pg_switch_wal",          "pg_promote",
    "pg_backup_start",      "pg_backup_stop",         "pg_start_backup",        "pg_stop_backup",
    "pg_wal_replay_pause",  "pg_wal_replay_resume",   "pg_drop_replication_slot", "pg_replication_slot_advance",
    "pg_logical_emit_message", "pg_import_system_collations", "pg_log_backend_memory_contexts",
    "query_to_xml",         "query_to_xmlschema",     "query_to_xml_and_xmlschema", "ts_stat"};
constexpr std::string_view kPostgresEffectPrefixes[] = {
    "lo_",          "dblink",           "pg_advisory_", "pg_try_advisory_", "pg_create_", "pg_copy_",
    "pg_stat_reset", "pg_replication_origin_", "pg_logical_slot_"};

// MySQL and MariaDB: user-level locks, waits on replication, sequences, and the usual
// names of the command-running extension functions.
constexpr std::string_view kMysqlEffects[] = {
    "get_lock",        "release_lock",     "release_all_locks", "master_pos_wait", "master_gtid_wait",
    "source_pos_wait", "wait_for_executed_gtid_set", "wait_until_sql_thread_after_gtids",
    "nextval",         "setval",           "sys_exec",          "sys_eval"};

// SQLite runs inside this program: fts3_tokenizer hands out and replaces a code pointer,
// load_extension loads a library, writefile writes a file.
constexpr std::string_view kSqliteRefused[] = {"fts3_tokenizer", "load_extension", "writefile"};

// ---- Built-ins without effects, for the row estimate -----------------------------------

// Words that may stand before "(" without calling anything: groups, subqueries, lists,
// window and filter clauses.
constexpr std::string_view kKeywordsBeforeParen[] = {
    "and",   "or",     "not",       "xor",      "in",       "exists",  "any",    "all",    "some",
    "select", "from",  "where",     "join",     "on",       "using",   "as",     "materialized",
    "values", "is",    "between",   "like",     "ilike",    "similar", "to",     "escape", "regexp",
    "rlike", "glob",   "match",     "when",     "then",     "else",    "case",   "distinct", "by",
    "having", "limit", "offset",    "union",    "intersect", "except", "over",   "filter", "group",
    "lateral", "array", "row",      "div",      "mod",      "with",    "recursive"};

// Shared by the three engines (names that exist there with the same harmless meaning).
constexpr std::string_view kCommonEffectFree[] = {
    "abs",     "coalesce", "nullif",  "lower",   "upper",   "length",  "substr",  "substring", "trim",
    "ltrim",   "rtrim",    "replace", "round",   "max",     "min",     "count",   "sum",       "avg",
    "cast",    "instr",    "hex",     "char_length", "character_length", "octet_length"};

constexpr std::string_view kPostgresEffectFree[] = {
    "ceil",      "ceiling",    "floor",     "trunc",      "power",     "sqrt",       "sign",
    "greatest",  "least",      "position",  "strpos",     "btrim",     "concat",     "concat_ws",
    "left",      "right",      "lpad",      "rpad",       "reverse",   "starts_with", "overlay",
    "date_trunc", "date_part", "extract",   "now",        "age",       "make_date",  "make_timestamp",
    "to_char",   "to_date",    "to_timestamp", "to_number", "numeric", "decimal",    "varchar",
    "char",      "character",  "bpchar",    "timestamp",  "timestamptz", "time",     "interval",
    "date",      "bit",        "varbit",    "float4",     "float8",    "int2",       "int4",
    "int8",      "text",       "bool",      "array_length", "cardinality", "unnest", "jsonb_typeof",
    "json_typeof", "bool_and", "bool_or",   "every",      "string_agg", "array_agg", "md5",
    "split_part", "initcap",   "translate", "regexp_replace", "regexp_match", "bit_length"};

constexpr std::string_view kMysqlEffectFree[] = {
    "ceil",      "ceiling",    "floor",     "truncate",   "power",     "pow",        "sqrt",
    "sign",      "greatest",   "least",     "ifnull",     "if",        "isnull",     "concat",
    "concat_ws", "left",       "right",     "lpad",       "rpad",      "reverse",    "locate",
    "position",  "lcase",      "ucase",     "convert",    "now",       "curdate",    "current_date",
    "current_timestamp", "date", "time",    "year",       "month",     "day",        "dayofmonth",
    "hour",      "minute",     "second",    "date_add",   "date_sub",  "datediff",   "timestampdiff",
    "date_format", "str_to_date", "unix_timestamp", "from_unixtime", "extract", "char", "decimal",
    "binary",    "against",    "find_in_set", "field",    "md5",       "bit_length", "json_extract",
    "json_unquote", "json_contains"};

constexpr std::string_view kSqliteEffectFree[] = {
    "ifnull",   "iif",      "typeof",   "date",     "time",     "datetime", "julianday", "strftime",
    "unixepoch", "total",   "quote",    "unicode",  "likely",   "unlikely", "glob",      "like",
    "printf",   "format",   "group_concat", "json_extract", "json_type"};

Names effect_free(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::Postgres:
      return kPostgresEffectFree;
    case SqlEngine::MySql:
      return kMysqlEffectFree;
    case SqlEngine::Sqlite:
      return kSqliteEffectFree;
  }
  return {};
}

bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every run of ASCII letters, digits and "_" in the text, in lower case.
template <class OnWord>
void each_ascii_word(std::string_view text, OnWord on_word) {
  for (std::size_t i = 0; i < text.size();) {
    if (!ascii_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && ascii_word_char(text[end])) ++end;
    on_word(util::ascii_lower(text.substr(i, end - i)));
    i = end;
  }
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Last literal span that ends at or before `pos`, or nullptr.
const LiteralSpan* span_before(const StrippedStatement& st, std::size_t pos) {
  auto it = std::upper_bound(st.literal_spans.begin(), st.literal_spans.end(), pos,
                             [](std::size_t p, const LiteralSpan& s) { return p < s.end; });
  return it == st.literal_spans.begin() ? nullptr : &*(it - 1);
}

// Whether the "(" at `open` may run without a known-harmless meaning.
bool paren_is_harmless(SqlEngine engine, const StrippedStatement& st, std::size_t from, std::size_t open) {
  const std::string_view text = st.stripped;
  std::size_t end = open;
  while (end > from && is_space(text[end - 1])) --end;
  // A quoted name right before it: "f"(...) or `f`(...) is a call we cannot vouch for.
  if (const LiteralSpan* span = span_before(st, open); span && span->end > end) return false;
  if (end == from || !ascii_word_char(text[end - 1])) return true;
  std::size_t start = end;
  while (start > from && ascii_word_char(text[start - 1])) --start;
  // A qualified name (schema.f) may be anything the schema holds.
  std::size_t before = start;
  while (before > from && is_space(text[before - 1])) --before;
  if (before > from && text[before - 1] == '.') return false;
  const std::string word = util::ascii_lower(text.substr(start, end - start));
  return listed(kKeywordsBeforeParen, word) || listed(kCommonEffectFree, word) || listed(effect_free(engine), word);
}

}  // namespace

FunctionEffects function_effects(SqlEngine engine, std::string_view source) {
  FunctionEffects found = FunctionEffects::kNone;
  each_ascii_word(source, [&](const std::string& word) {
    switch (engine) {
      case SqlEngine::Postgres:
        if (listed(kPostgresEffects, word) || has_listed_prefix(kPostgresEffectPrefixes, word)) {
          found = FunctionEffects::kNeedsConfirmation;
        }
        break;
      case SqlEngine::MySql:
        if (listed(kMysqlEffects, word)) found = FunctionEffects::kNeedsConfirmation;
        break;
      case SqlEngine::Sqlite:
        if (listed(kSqliteRefused, word)) found = FunctionEffects::kRefused;
        break;
    }
  });
  return found;
}

bool calls_only_effect_free_functions(SqlEngine engine, const StrippedStatement& statement, std::size_t from,
                                      std::size_t to) {
  to = std::min(to, statement.stripped.size());
  for (std::size_t i = from; i < to; ++i) {
    if (statement.stripped[i] == '(' && !paren_is_harmless(engine, statement, from, i)) return false;
  }
  return true;
}

}  // namespace commands
