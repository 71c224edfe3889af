#include "commands/database/row_estimate.hpp"

#include <algorithm>

#include "commands/database/sql_functions.hpp"
#include "commands/database/sql_gate.hpp"
#include "util/ascii.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace {

RowEstimate note(std::string_view text) { return {std::nullopt, std::string(text)}; }
RowEstimate count(std::string statement) { return {std::move(statement), std::nullopt}; }

bool word_at_is(std::string_view text, std::size_t pos, std::string_view expected) {
  auto word = read_word(text, util::skip_space(text, pos));
  return word && util::ascii_iequals(word->text, expected);
}

// After a ".", servers read a keyword as a name ("t.where" is the column where of t);
// a keyword this estimate steers by must not stand there.
bool keyword_after_dot(std::string_view text) {
  static constexpr std::string_view kSteering[] = {"where", "set",   "from",  "returning", "on",
                                                   "join",  "limit", "order", "union",     "using"};
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    auto word = read_word(text, util::skip_space(text, dot + 1));
    if (!word) continue;
    const std::string lower = util::ascii_lower(word->text);
    if (std::find(std::begin(kSteering), std::end(kSteering), lower) != std::end(kSteering)) return true;
  }
  return false;
}

}  // namespace

RowEstimate row_estimate(SqlEngine engine, std::string_view sql) {
  return row_estimate(engine, default_quote_rules(engine), sql);
}

RowEstimate row_estimate(SqlEngine engine, QuoteRules rules, std::string_view sql) {
  auto classified = classify_statement(engine, rules, sql);
  if (!classified || classified->kind != SqlKind::Write || !classified->operation) {
    return note(kNoteCannotEstimate);
  }
  const std::string& op = *classified->operation;
  if (op == "insert" || op == "replace") return note(kNoteInsertNotEstimated);

  auto statement = stripped_statement(engine, rules, sql);
  if (!statement) return note(kNoteCannotEstimate);
  auto target = statement_target(*statement);
  if (!target || !target->table) return note(kNoteCannotEstimate);
  std::string_view text = statement->stripped;
  std::string_view source = statement->source;
  const std::string& table = *target->table;
  // A WITH clause may write on its own (PostgreSQL's WITH d AS (DELETE ...)) or give a
  // name in the condition a meaning the count would not have.
  if (word_at_is(text, 0, "with")) return note(kNoteCannotEstimate);
  if (keyword_after_dot(text)) return note(kNoteCannotEstimate);
  // UPDATE OR REPLACE deletes the rows whose unique keys the new values collide with.
  if (op == "update") {
    const auto before_table = top_level_words(text.substr(0, target->table_end), target->verb_end);
    if (std::find(before_table.begin(), before_table.end(), "replace") != before_table.end()) {
      return note(kNoteCannotEstimate);
    }
  }
  // The target scan yields only the first part of "s.t" (or "s" . "t"); counting that
  // would count another table.
  if (std::size_t after = util::skip_space(text, target->table_end); after < text.size() && text[after] == '.') {
    return note(kNoteCannotEstimate);
  }
  // PostgreSQL's UPDATE ONLY t / DELETE FROM ONLY t: the scan took the keyword for the
  // table (ONLY is reserved there, so no table has that name unquoted).
  if (engine == SqlEngine::Postgres && util::ascii_iequals(table, "only")) return note(kNoteCannotEstimate);

  // P: where the search for the condition starts.
  std::size_t p = 0;
  if (op == "delete") {
    // Multi-table forms (DELETE t FROM ...) have another word here and are not counted.
    if (!word_at_is(text, target->verb_end, "from")) return note(kNoteCannotEstimate);
    p = target->table_end;
  } else {
    auto set = read_word(text, util::skip_space(text, target->table_end));
    if (!set || !util::ascii_iequals(set->text, "set")) return note(kNoteCannotEstimate);
    p = set->end;
  }
  // A RETURNING clause chooses what the write answers, not which rows it touches: the
  // count ends where it begins.
  if (auto returning = find_top_level(text, p, "returning")) {
    const auto cut = static_cast<std::size_t>(returning->text.data() - text.data());
    text = text.substr(0, cut);
    source = source.substr(0, cut);
  }

  const auto words = top_level_words(text, p);
  if (auto where_end = find_top_level_word(text, p)) {
    const std::size_t where_start = *where_end - 5;
    const auto before_where = top_level_words(text.substr(0, where_start), p);
    // A "(" before WHERE may be a subquery or a call whose result the count cannot
    // reproduce; LIMIT, ORDER, JOIN and friends change which rows are touched. Before
    // WHERE, a DELETE may name nothing but its table (an alias, USING, INDEXED BY would
    // leave names in the condition that the count does not have), and an UPDATE may not
    // join other tables with FROM.
    if (text.substr(p, *where_end - p).find('(') != std::string_view::npos || has_shape_changing_word(words) ||
        (op == "delete" && !before_where.empty()) ||
        (op == "update" && std::find(before_where.begin(), before_where.end(), "from") != before_where.end())) {
      return note(kNoteCannotEstimate);
    }
    // The count runs the condition before anything is confirmed: only built-ins without
    // effects may be called in it.
    if (!calls_only_effect_free_functions(engine, *statement, *where_end, text.size())) {
      return note(kNoteCannotEstimate);
    }
    std::string_view condition = util::trim_white_space(source.substr(*where_end));
    if (condition.empty()) return note(kNoteCannotEstimate);
    return count("SELECT COUNT(*) FROM " + table + " WHERE " + std::string(condition));
  }
  if (op == "delete") {
    if (words.empty()) return count("SELECT COUNT(*) FROM " + table);
    return note(kNoteCannotEstimate);
  }
  if (words.empty() || text.substr(p).find('(') != std::string_view::npos || has_shape_changing_word(words) ||
      std::find(words.begin(), words.end(), "from") != words.end()) {
    return note(kNoteCannotEstimate);
  }
  return count("SELECT COUNT(*) FROM " + table);
}

util::Json to_json(const WriteCount& count) {
  util::Json out = util::Json::object();
  out["estimated_rows"] = count.estimated_rows ? util::Json(*count.estimated_rows) : util::Json();
  out["note"] = count.note ? util::Json(*count.note) : util::Json();
  return out;
}

util::Result<WriteCount> write_count(SqlEngine engine, std::string_view sql, const CountRunner& run_count) {
  return write_count_in_session(
      engine, sql, [&](const CountStatementFor& statement_for) -> util::Result<std::optional<std::uint64_t>> {
        auto statement = statement_for(default_quote_rules(engine));
        if (!statement) return std::optional<std::uint64_t>();
        return run_count(*statement);
      });
}

util::Result<WriteCount> write_count_in_session(SqlEngine engine, std::string_view sql,
                                                const SessionCountRunner& run_count) {
  RowEstimate estimate = row_estimate(engine, sql);
  if (estimate.note) return WriteCount{std::nullopt, std::move(estimate.note)};
  // A count statement means the default reading classified the statement.
  const Classified first = *classify_statement(engine, sql);
  auto counted = run_count([&](const QuoteRules& rules) -> std::optional<std::string> {
    auto again = classify_statement(engine, rules, sql);
    if (!again || *again != first) return std::nullopt;
    return row_estimate(engine, rules, sql).count_statement;
  });
  if (!counted) return util::err(std::move(counted).error());
  if (!*counted) return WriteCount{std::nullopt, std::string(kNoteCannotEstimate)};
  return WriteCount{**counted, std::nullopt};
}

}  // namespace commands
