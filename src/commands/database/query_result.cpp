#include "commands/database/query_result.hpp"

#include <algorithm>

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
  return "null";
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_scalar(const DatabaseCell* cell) {
  return cell && (cell->kind == CellKind::Text || cell->kind == CellKind::Number);
}

const DatabaseCell* cell_at(const DatabaseRow& row, std::size_t i) { return i < row.size() ? &row[i] : nullptr; }

}  // namespace

util::Json to_json(const DatabaseCell& cell) {
  util::Json out = util::Json::object();
  out["kind"] = kind_name(cell.kind);
  if (cell.kind == CellKind::Null) return out;
  out["value"] = cell.value;
  out["size_bytes"] = cell.size_bytes;
  out["truncated"] = cell.truncated;
  return out;
}

DatabaseCell scalar_cell(std::string value, bool as_number, std::uint64_t& budget) {
  const std::size_t length = value.size();
  std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(budget, length));
  keep = std::min(keep, kMaxCellBytes);
  while (keep != 0 && keep < length && is_continuation(value[keep])) --keep;
  value.resize(keep);

  DatabaseCell cell;
  cell.kind = as_number ? CellKind::Number : CellKind::Text;
  cell.value = std::move(value);
  cell.size_bytes = length;
  cell.truncated = keep < length;
  cell.cut_by_cell_limit = length > kMaxCellBytes;
  cell.cut_by_budget = length > budget;
  budget -= keep;
  return cell;
}

DatabaseCell blob_cell(std::span<const std::uint8_t> bytes, std::uint64_t& budget) {
  const std::uint64_t fitting = budget / 4 * 3;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>({bytes.size(), fitting, kMaxCellBytes}));

  DatabaseCell cell;
  cell.kind = CellKind::Blob;
  cell.value = util::base64_encode(bytes.data(), keep);
  cell.size_bytes = bytes.size();
  cell.truncated = keep < bytes.size();
  cell.cut_by_cell_limit = bytes.size() > kMaxCellBytes;
  cell.cut_by_budget = bytes.size() > fitting;
  budget -= cell.value.size();
  return cell;
}

DatabaseCell blob_cell(std::string_view bytes, std::uint64_t& budget) {
  return blob_cell(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), budget);
}

DatabaseCell text_or_blob_cell(std::string_view bytes, std::uint64_t& budget) {
  if (util::is_valid_utf8(bytes)) return scalar_cell(std::string(bytes), false, budget);
  return blob_cell(bytes, budget);
}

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

util::Json to_json(const DatabaseQueryOutput& output) {
  util::Json rows = util::Json::array();
  for (const auto& row : output.rows) {
    util::Json cells = util::Json::array();
    for (const auto& cell : row) cells.push_back(to_json(cell));
    rows.push_back(std::move(cells));
  }
  util::Json truncation = util::Json::object();
  truncation["rows"] = output.truncation.rows;
  truncation["bytes"] = output.truncation.bytes;
  truncation["cells"] = output.truncation.cells;

  util::Json out = util::Json::object();
  out["columns"] = output.columns;
  out["rows"] = std::move(rows);
  out["truncated"] = output.truncated;
  out["truncation"] = std::move(truncation);
  out["returned_bytes"] = output.returned_bytes;
  out["affected_rows"] = output.affected_rows ? util::Json(*output.affected_rows) : util::Json();
  return out;
}

bool RowCollector::begin_row() {
  if (rows_.size() >= kMaxResultRows) {
    truncation_.rows = true;
    return false;
  }
  if (budget_ == 0) {
    truncation_.bytes = true;
    return false;
  }
  current_.clear();
  return true;
}

void RowCollector::add_cell(DatabaseCell cell) {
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
  out.returned_bytes = kResultByteBudget - budget_;
  out.affected_rows = affected_rows;
  return out;
}

std::vector<std::string> names_from_first_cells(const std::vector<DatabaseRow>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) {
    const DatabaseCell* first = cell_at(row, 0);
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
    column.nullable = !is_scalar(null_cell) || util::ascii_iequals(null_cell->value, "yes");
    const DatabaseCell* key_cell = cell_at(row, 3);
    column.primary_key = is_scalar(key_cell) && util::ascii_iequals(key_cell->value, "pri");
    columns.push_back(std::move(column));
  }
  return columns;
}

}  // namespace commands
