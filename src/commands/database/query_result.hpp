#pragma once
// The one result shape of every Database tool query, on every engine: column names,
// rows of typed cells, and which limit cut the answer. A result keeps at most
// kMaxResultRows rows, kResultByteBudget bytes of cell text in all and
// kMaxCellBytes of any single cell. The drivers decide which kind of cell a database
// value becomes; the builders here decide how much of it is kept. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace commands {

inline constexpr std::size_t kMaxResultRows = 500;
inline constexpr std::uint64_t kResultByteBudget = 4194304;
inline constexpr std::size_t kMaxCellBytes = 262144;

enum class CellKind { Null, Text, Number, Blob };

struct DatabaseCell {
  CellKind kind = CellKind::Null;
  std::string value;             // kept part; Base64 of the kept bytes for a blob
  std::uint64_t size_bytes = 0;  // full size of the value (raw bytes for a blob)
  bool truncated = false;
  // Never serialised: the value was longer than kMaxCellBytes / than the budget left.
  bool cut_by_cell_limit = false;
  bool cut_by_budget = false;
};

// {"kind":"null"} or {"kind", "value", "size_bytes", "truncated"}.
util::Json to_json(const DatabaseCell& cell);
util::Json to_json(DatabaseCell&& cell);

// A text cell (number cell when `as_number`) of at most min(budget, kMaxCellBytes)
// bytes, cut back to a UTF-8 character boundary; `budget` drops by the kept length.
DatabaseCell scalar_cell(std::string value, bool as_number, std::uint64_t& budget);

// A blob cell: Base64 of as many leading bytes as fit into `budget` as Base64 text and
// into kMaxCellBytes; `budget` drops by the Base64 length.
DatabaseCell blob_cell(std::span<const std::uint8_t> bytes, std::uint64_t& budget);
DatabaseCell blob_cell(std::string_view bytes, std::uint64_t& budget);

// A text cell when `bytes` are valid UTF-8, else a blob cell of them. Only the kept part
// of `bytes` is copied, so a driver can hand over its own buffer of any size.
DatabaseCell text_or_blob_cell(std::string_view bytes, std::uint64_t& budget);

// The shortest decimal text that reads back as `value`, never in exponent form (1.0 is
// "1", 1e21 is "1" and 21 zeros, 1e-7 is "0.0000001"); "NaN", "inf" and "-inf" for the
// special values. The float overload is shortest for the float.
std::string plain_decimal(double value);
std::string plain_decimal(float value);

struct DatabaseColumn {
  std::string name;
  std::string data_type;
  bool nullable = false;
  bool primary_key = false;
};
// {"name", "data_type", "nullable", "primary_key"}
util::Json to_json(const DatabaseColumn& column);
util::Json to_json(const std::vector<DatabaseColumn>& columns);

struct DatabaseTruncation {
  bool rows = false;
  bool bytes = false;
  bool cells = false;
};

using DatabaseRow = std::vector<DatabaseCell>;

struct DatabaseQueryOutput {
  std::vector<std::string> columns;
  std::vector<DatabaseRow> rows;
  bool truncated = false;
  DatabaseTruncation truncation;
  std::uint64_t returned_bytes = 0;
  std::optional<std::uint64_t> affected_rows;  // writes only
};
// {"columns", "rows", "truncated", "truncation", "returned_bytes", "affected_rows"}. The
// rvalue form moves the kept values into the JSON instead of copying up to 4 MiB.
util::Json to_json(const DatabaseQueryOutput& output);
util::Json to_json(DatabaseQueryOutput&& output);

// Collects the rows of one statement under the three limits. For each row the database
// delivers, call begin_row(); when it answers true build the row's cells with budget()
// and hand each to add_cell(), then end_row(). Rows it refuses are only counted, so a
// driver may read on to the end of its stream.
class RowCollector {
 public:
  bool begin_row();
  std::uint64_t& budget() { return budget_; }
  void add_cell(DatabaseCell cell);
  void end_row();

  // Moves the kept rows and flags into an output with the given columns.
  DatabaseQueryOutput finish(std::vector<std::string> columns, std::optional<std::uint64_t> affected_rows) &&;

 private:
  std::vector<DatabaseRow> rows_;
  DatabaseRow current_;
  std::uint64_t budget_ = kResultByteBudget;
  DatabaseTruncation truncation_;
};

// The first cell's value of every row whose first cell is text or number, in order.
std::vector<std::string> names_from_first_cells(const std::vector<DatabaseRow>& rows);

// Columns from rows shaped like MySQL's DESCRIBE answer (Field, Type, Null, Key, ...).
std::vector<DatabaseColumn> columns_from_describe_rows(const std::vector<DatabaseRow>& rows);

}  // namespace commands
