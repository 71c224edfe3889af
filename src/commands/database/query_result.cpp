/*
 * Builds the result cells and the serialised result that every driver returns. Drivers hand each
 * value to scalar_cell, blob_cell or text_or_blob_cell together with one running byte budget. Each
 * builder keeps as much as that budget and the per-cell limit allow, records why it cut, and
 * lowers the budget by what it kept. RowCollector owns the budget for one statement, gathers rows
 * under the row limit and merges the cells' cut reasons into its flags; finish moves everything
 * into a DatabaseQueryOutput for to_json.
 */
#include "commands/database/query_result.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace {

const char* kind_name(CellKind kind) {
  switch (kind) {
    case CellKind::Null:
      return "null";
    case CellKind::Text:
      return "text";
    case CellKind::Number:
      return "number";
    case CellKind::Blob:
      return "blob";
  }
  // Fallback for a value outside the four listed kinds.
  return "null";
}

// UTF-8 continuation bytes have the bit form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_scalar(const DatabaseCell* cell) {
  return cell && (cell->kind == CellKind::Text || cell->kind == CellKind::Number);
}

// A short row yields nullptr instead of reading past its end.
const DatabaseCell* cell_at(const DatabaseRow& row, std::size_t i) { return i < row.size() ? &row[i] : nullptr; }

// How many leading bytes of a text or number value the cell keeps: at most the budget
// and the cell limit, cut back to a character boundary.
std::size_t scalar_keep(std::string_view value, std::uint64_t budget) {
  std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(budget, value.size()));
  // The loop below then steps back while the first dropped byte continues a character. For é
  // (bytes C3 A9) with a budget of 1, byte 1 is a continuation, so nothing is kept rather than
  // half a character.
  keep = std::min(keep, kMaxCellBytes);
  while (keep != 0 && keep < value.size() && is_continuation(value[keep])) --keep;
  return keep;
}

// The cell of a value whose first `keep` bytes are already in `kept`.
DatabaseCell scalar_cell_kept(std::string kept, std::size_t length, bool as_number, std::uint64_t& budget) {
  DatabaseCell cell;
  cell.kind = as_number ? CellKind::Number : CellKind::Text;
  const std::size_t keep = kept.size();
  cell.value = std::move(kept);
  cell.size_bytes = length;
  cell.truncated = keep < length;
  cell.cut_by_cell_limit = length > kMaxCellBytes;
  // Compared before the budget is lowered, so this records whether the budget left for this very
  // cell was too small.
  cell.cut_by_budget = length > budget;
  // Both callers size kept with scalar_keep, which bounds it by the budget, so this subtraction
  // cannot wrap.
  budget -= keep;
  return cell;
}

// std::to_chars in fixed notation is exact, not shortest, once the value is an integer
// (3.4e38f would come out as 339999995214436424907732413799364296704): take the
// shortest digits from the scientific form and place the decimal point by hand.
template <class F>
std::string plain(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-3.4e+38", "5e-324"
  std::string out;
  if (sci.starts_with('-')) {
    out = "-";
    sci.remove_prefix(1);
  }
  // The shortest scientific form splits into digits and a decimal exponent: 1.2345e+02 gives
  // digits 12345 and exponent 2.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent = sci.substr(e + 1);
  if (exponent.starts_with('+')) exponent.remove_prefix(1);
  int exp = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp);
  // The value is 0.DIGITS times 10 to the power `point`.
  const long point = static_cast<long>(exp) + 1;
  const auto count = static_cast<long>(digits.size());
  // For example, 123.45 has point 3 and prints 123.45, 1.5e-07 has point -6 and prints 0.00000015,
  // and 1e+21 has point 22 and gets 21 zeros after its single digit.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// Copies the cell and serialises the copy through the moving overload.
util::Json to_json(const DatabaseCell& cell) { return to_json(DatabaseCell(cell)); }

util::Json to_json(DatabaseCell&& cell) {
  util::Json out = util::Json::object();
  out["kind"] = kind_name(cell.kind);
  // A null cell writes only its kind; the cut_by flags are never written for any kind.
  if (cell.kind == CellKind::Null) return out;
  out["value"] = std::move(cell.value);
  out["size_bytes"] = cell.size_bytes;
  out["truncated"] = cell.truncated;
  return out;
}

DatabaseCell scalar_cell(std::string value, bool as_number, std::uint64_t& budget) {
  const std::size_t length = value.size();
  // Shrinks the same buffer in place; scalar_keep never cuts inside a character.
  value.resize(scalar_keep(value, budget));
  return scalar_cell_kept(std::move(value), length, as_number, budget);
}

DatabaseCell blob_cell(std::span<const std::uint8_t> bytes, std::uint64_t& budget) {
  // Every three raw bytes cost four Base64 characters, so whole groups of four in the budget bound
  // the kept bytes: a budget of 10 keeps at most 6 bytes, which encode to 8 characters.
  const std::uint64_t fitting = budget / 4 * 3;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>({bytes.size(), fitting, kMaxCellBytes}));

  DatabaseCell cell;
  cell.kind = CellKind::Blob;
  cell.value = util::base64_encode(bytes.data(), keep);
  cell.size_bytes = bytes.size();
  cell.truncated = keep < bytes.size();
  cell.cut_by_cell_limit = bytes.size() > kMaxCellBytes;
  // Compares the raw size with what the remaining budget could hold as Base64, before the budget
  // is lowered.
  cell.cut_by_budget = bytes.size() > fitting;
  // Charged by the encoded length, the form the result actually carries.
  budget -= cell.value.size();
  return cell;
}

DatabaseCell blob_cell(std::string_view bytes, std::uint64_t& budget) {
  // Views the same bytes as unsigned without copying them.
  return blob_cell(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), budget);
}

DatabaseCell text_or_blob_cell(std::string_view bytes, std::uint64_t& budget) {
  // Invalid UTF-8 becomes a blob; only valid text is cut on character boundaries.
  if (!util::is_valid_utf8(bytes)) return blob_cell(bytes, budget);
  // Cut first, then copy: a 300 MB value costs 256 KiB here, not another 300 MB.
  return scalar_cell_kept(std::string(bytes.substr(0, scalar_keep(bytes, budget))), bytes.size(), false, budget);
}

std::string plain_decimal(double value) { return plain(value); }
std::string plain_decimal(float value) { return plain(value); }

util::Json to_json(const DatabaseColumn& column) {
  util::Json out = util::Json::object();
  out["name"] = column.name;
  out["data_type"] = column.data_type;
  out["nullable"] = column.nullable;
  out["primary_key"] = column.primary_key;
  return out;
}

util::Json to_json(const std::vector<DatabaseColumn>& columns) {
  util::Json out = util::Json::array();
  for (const auto& c : columns) out.push_back(to_json(c));
  return out;
}

util::Json to_json(const DatabaseQueryOutput& output) { return to_json(DatabaseQueryOutput(output)); }

util::Json to_json(DatabaseQueryOutput&& output) {
  util::Json rows = util::Json::array();
  // Reserving up front avoids regrowing the arrays while up to kMaxResultRows rows of cells are
  // moved in.
  rows.get_ref<util::Json::array_t&>().reserve(output.rows.size());
  for (auto& row : output.rows) {
    util::Json cells = util::Json::array();
    cells.get_ref<util::Json::array_t&>().reserve(row.size());
    for (auto& cell : row) cells.push_back(to_json(std::move(cell)));
    rows.push_back(std::move(cells));
  }
  util::Json truncation = util::Json::object();
  truncation["rows"] = output.truncation.rows;
  truncation["bytes"] = output.truncation.bytes;
  truncation["cells"] = output.truncation.cells;

  util::Json out = util::Json::object();
  out["columns"] = std::move(output.columns);
  out["rows"] = std::move(rows);
  out["truncated"] = output.truncated;
  out["truncation"] = std::move(truncation);
  out["returned_bytes"] = output.returned_bytes;
  // Null in the JSON when the statement reported no count.
  out["affected_rows"] = output.affected_rows ? util::Json(*output.affected_rows) : util::Json();
  return out;
}

bool RowCollector::begin_row() {
  // The row limit is checked first, so a row refused for both reasons raises only the row flag in
  // this call.
  if (rows_.size() >= kMaxResultRows) {
    truncation_.rows = true;
    return false;
  }
  // Rows are refused only once the budget is exactly spent; a row begun with a few bytes left gets
  // cells cut to what remains, possibly empty.
  if (budget_ == 0) {
    truncation_.bytes = true;
    return false;
  }
  // current_ was moved out by end_row, so it is cleared before reuse.
  current_.clear();
  return true;
}

void RowCollector::add_cell(DatabaseCell cell) {
  // Flags only ever turn on, and one cut cell marks the whole result.
  truncation_.bytes = truncation_.bytes || cell.cut_by_budget;
  truncation_.cells = truncation_.cells || cell.cut_by_cell_limit;
  current_.push_back(std::move(cell));
}

void RowCollector::end_row() { rows_.push_back(std::move(current_)); }

DatabaseQueryOutput RowCollector::finish(std::vector<std::string> columns,
                                         std::optional<std::uint64_t> affected_rows) && {
  DatabaseQueryOutput out;
  out.columns = std::move(columns);
  out.rows = std::move(rows_);
  out.truncation = truncation_;
  out.truncated = truncation_.rows || truncation_.bytes || truncation_.cells;
  // The bytes charged so far, since every builder lowered the budget from kResultByteBudget by
  // what it kept.
  out.returned_bytes = kResultByteBudget - budget_;
  out.affected_rows = affected_rows;
  return out;
}

std::vector<std::string> names_from_first_cells(const std::vector<DatabaseRow>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) {
    const DatabaseCell* first = cell_at(row, 0);
    // Rows whose first cell is missing, NULL or a blob are skipped, so the list can be shorter
    // than rows.
    if (is_scalar(first)) names.push_back(first->value);
  }
  return names;
}

std::vector<DatabaseColumn> columns_from_describe_rows(const std::vector<DatabaseRow>& rows) {
  auto text_of = [](const DatabaseCell* cell) { return is_scalar(cell) ? cell->value : std::string(); };
  std::vector<DatabaseColumn> columns;
  for (const auto& row : rows) {
    DatabaseColumn column;
    column.name = text_of(cell_at(row, 0));
    column.data_type = text_of(cell_at(row, 1));
    const DatabaseCell* null_cell = cell_at(row, 2);
    // A missing or NULL third cell counts as nullable; otherwise only a case-insensitive yes does.
    column.nullable = !is_scalar(null_cell) || util::ascii_iequals(null_cell->value, "yes");
    const DatabaseCell* key_cell = cell_at(row, 3);
    // Only a fourth cell of pri, in any case, marks a primary key.
    column.primary_key = is_scalar(key_cell) && util::ascii_iequals(key_cell->value, "pri");
    columns.push_back(std::move(column));
  }
  return columns;
}

}  // namespace commands
