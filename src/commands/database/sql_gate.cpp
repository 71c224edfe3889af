#include "commands/database/sql_gate.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "util/ascii.hpp"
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
  auto statement = stripped_statement(engine, sql);
  if (!statement) return util::err(std::move(statement).error());

  auto target = statement_target(*statement);
  if (!target) {
    // A WITH whose main statement cannot be followed may still write: ask first.
    if (starts_with_with_token(statement->stripped)) return Classified{SqlKind::Write};
    return refused(engine);
  }
  const EngineRules rules = rules_for(engine);
  if (contains(rules.read_verbs, target->verb)) return Classified{SqlKind::Read};
  if (is_write_verb(target->verb) && (target->verb != "replace" || rules.has_replace)) {
    return Classified{SqlKind::Write, target->verb, target->table, std::nullopt};
  }
  return refused(engine);
}

util::Result<Classified> gate(SqlEngine engine, std::string_view sql, bool confirmed) {
  auto classified = classify_statement(engine, sql);
  if (!classified) return classified;
  if (classified->kind == SqlKind::Write && !confirmed) {
    return util::err(std::string(kUnconfirmedWrite));
  }
  if (classified->kind == SqlKind::Refused) return util::err(*classified->reason);
  return classified;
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
  if (!parsed) return util::err("未知的数据库引擎：" + std::string(engine));
  auto classified = classify_statement(*parsed, sql);
  if (!classified) return util::err(std::move(classified).error());
  return to_json(*classified);
}

}  // namespace commands
