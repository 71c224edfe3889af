#include "commands/database/row_estimate.hpp"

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

}  // namespace

RowEstimate row_estimate(SqlEngine engine, std::string_view sql) {
  auto classified = classify_statement(engine, sql);
  if (!classified || classified->kind != SqlKind::Write || !classified->operation) {
    return note(kNoteCannotEstimate);
  }
  const std::string& op = *classified->operation;
  if (op == "insert" || op == "replace") return note(kNoteInsertNotEstimated);

  auto statement = stripped_statement(engine, sql);
  if (!statement) return note(kNoteCannotEstimate);
  auto target = statement_target(*statement);
  if (!target || !target->table) return note(kNoteCannotEstimate);
  const std::string_view text = statement->stripped;
  const std::string& table = *target->table;
  // The target scan yields only the first part of "s.t" (or "s" . "t"); counting that
  // would count another table.
  if (std::size_t after = util::skip_space(text, target->table_end); after < text.size() && text[after] == '.') {
    return note(kNoteCannotEstimate);
  }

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

  const auto words = top_level_words(text, p);
  if (auto where_end = find_top_level_word(text, p)) {
    // A "(" before WHERE may be a subquery or a call whose result the count cannot
    // reproduce; LIMIT, ORDER, JOIN and friends change which rows are touched.
    if (text.substr(p, *where_end - p).find('(') != std::string_view::npos || has_shape_changing_word(words)) {
      return note(kNoteCannotEstimate);
    }
    std::string_view condition = util::trim_white_space(std::string_view(statement->source).substr(*where_end));
    return count("SELECT COUNT(*) FROM " + table + " WHERE " + std::string(condition));
  }
  if (op == "delete") {
    if (words.empty()) return count("SELECT COUNT(*) FROM " + table);
    return note(kNoteCannotEstimate);
  }
  if (words.empty() || text.substr(p).find('(') != std::string_view::npos || has_shape_changing_word(words)) {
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
  RowEstimate estimate = row_estimate(engine, sql);
  if (estimate.note) return WriteCount{std::nullopt, std::move(estimate.note)};
  auto counted = run_count(*estimate.count_statement);
  if (!counted) return util::err(std::move(counted).error());
  if (!*counted) return WriteCount{std::nullopt, std::string(kNoteCannotEstimate)};
  return WriteCount{**counted, std::nullopt};
}

}  // namespace commands
