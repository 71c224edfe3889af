/*
 * Tests how query-result cells and rows are built and capped. scalar_cell, blob_cell and
 * text_or_blob_cell each take a value and a byte budget by reference. Each keeps only what both
 * the per-cell limit and the remaining budget allow, never splitting a UTF-8 character, and
 * subtracts what it kept. RowCollector owns a budget that callers reach through budget(). Its
 * begin_row refuses rows once the row limit or the budget is used up, and finish() turns the rows
 * and truncation flags into a DatabaseQueryOutput that to_json and the describe-row helpers turn
 * into JSON and column lists.
 */
#include "commands/database/query_result.hpp"

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace commands {
namespace {

// Each case spends its own copy of the budget. The kept text must be a valid UTF-8 prefix of the
// input, size_bytes always reports the full input length, and the two cut flags tell which limit
// caused a truncation.
TEST(QueryResultCells, ScalarBudgetsAndBoundaries) {
  struct Case {
    std::string name;
    std::string value;
    std::uint64_t budget;
    std::size_t want_kept;
    bool truncated, by_cell, by_budget;
    std::uint64_t budget_after;
  };
  // "中" takes 3 bytes, so the cell limit falls after its first byte; the whole character is
  // dropped and kMaxCellBytes - 1 bytes are kept.
  const std::string cut_char = std::string(kMaxCellBytes - 1, 'a') + "中";  // byte 262144 is inside "中"
  // Worked budget cases: "中文" is 6 bytes, and a budget of 5 fits only the first 3-byte character,
  // leaving 5 - 3 = 2. A budget of 2 fits nothing, so the budget stays 2. An empty value with zero
  // budget is not a truncation.
  const Case kCases[] = {
      {"whole", "abc", kResultByteBudget, 3, false, false, false, kResultByteBudget - 3},
      {"cell limit", std::string(300000, 'x'), kResultByteBudget, kMaxCellBytes, true, true, false,
       kResultByteBudget - kMaxCellBytes},
      {"cell limit inside a character", cut_char, kResultByteBudget, kMaxCellBytes - 1, true, true, false,
       kResultByteBudget - (kMaxCellBytes - 1)},
      {"budget inside a character", "中文", 5, 3, true, false, true, 2},
      {"budget smaller than a character", "中", 2, 0, true, false, true, 2},
      {"empty with no budget", "", 0, 0, false, false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint64_t budget = c.budget;
    // The true flag makes every cell a Number, including the empty one, and the cell's cost comes
    // out of the local budget.
    DatabaseCell cell = scalar_cell(c.value, true, budget);
    EXPECT_EQ(cell.kind, CellKind::Number);
    EXPECT_EQ(cell.value, c.value.substr(0, c.want_kept));
    EXPECT_TRUE(util::is_valid_utf8(cell.value));
    EXPECT_EQ(cell.size_bytes, c.value.size());
    EXPECT_EQ(cell.truncated, c.truncated);
    EXPECT_EQ(cell.cut_by_cell_limit, c.by_cell);
    EXPECT_EQ(cell.cut_by_budget, c.by_budget);
    EXPECT_EQ(budget, c.budget_after);
  }
}

// Blobs are Base64-encoded and charged by encoded length, in whole 4-character quads: "abc" (3 raw
// bytes) becomes "YWJj" and costs 4.
TEST(QueryResultCells, BlobsSpendBase64Length) {
  std::uint64_t budget = kResultByteBudget;
  DatabaseCell three = blob_cell(std::string_view("abc"), budget);
  EXPECT_EQ(three.value, "YWJj");
  EXPECT_EQ(budget, kResultByteBudget - 4);

  // A budget of 2 cannot hold one quad, so nothing is kept and the budget is left untouched, yet
  // size_bytes still reports all 10 raw bytes.
  budget = 2;
  DatabaseCell starved = blob_cell(std::string_view("0123456789"), budget);
  EXPECT_EQ(starved.value, "");
  EXPECT_EQ(starved.size_bytes, 10u);
  EXPECT_TRUE(starved.truncated);
  EXPECT_TRUE(starved.cut_by_budget);
  EXPECT_EQ(budget, 2u);

  budget = 9;  // two Base64 quads: 6 raw bytes
  DatabaseCell partial = blob_cell(std::string_view("0123456789"), budget);
  EXPECT_EQ(partial.value, "MDEyMzQ1");
  EXPECT_EQ(budget, 1u);

  budget = kResultByteBudget;
  // Bytes that are not valid UTF-8 fall back to a Blob; these 2 bytes encode to one padded quad.
  DatabaseCell not_utf8 = text_or_blob_cell(std::string_view("\xff\xfe", 2), budget);
  EXPECT_EQ(not_utf8.kind, CellKind::Blob);
  EXPECT_EQ(not_utf8.value, "//4=");
}

// The collector keeps at most 500 rows. Refusing the 501st sets both the overall truncated flag
// and truncation.rows, while default (null) cells add nothing to returned_bytes.
TEST(QueryResultCollector, RowLimitAndBudgetExhaustion) {
  for (std::size_t n : {500u, 501u}) {
    SCOPED_TRACE(n);
    RowCollector rows;
    for (std::size_t i = 0; i < n; ++i) {
      // A refused row gets no cells and no end_row, which is the pattern a caller follows when
      // begin_row says no.
      if (!rows.begin_row()) continue;
      rows.add_cell(DatabaseCell{});
      rows.end_row();
    }
    DatabaseQueryOutput out = std::move(rows).finish({"a"}, std::nullopt);
    EXPECT_EQ(out.rows.size(), 500u);
    EXPECT_EQ(out.truncated, n == 501);
    EXPECT_EQ(out.truncation.rows, n == 501);
    EXPECT_EQ(out.returned_bytes, 0u);  // nulls cost nothing
  }

  // A row that drives the budget to 0 is finished (its later cells empty and marked),
  // and the next row is not kept.
  RowCollector rows;
  ASSERT_TRUE(rows.begin_row());
  // Passing rows.budget() spends the collector's own budget. Sixteen full-size cells use up
  // exactly kResultByteBudget (returned_bytes equals it below), so cell 15 is whole and the "tail"
  // cell finds nothing left and comes back empty and marked.
  for (int i = 0; i < 16; ++i) rows.add_cell(scalar_cell(std::string(kMaxCellBytes, 'x'), false, rows.budget()));
  rows.add_cell(scalar_cell("tail", false, rows.budget()));
  // An empty cell costs nothing and is not marked truncated even with no budget, as in the "empty
  // with no budget" case.
  rows.add_cell(scalar_cell("", false, rows.budget()));
  rows.end_row();
  EXPECT_FALSE(rows.begin_row());
  // The second argument of finish becomes affected_rows. truncation.bytes is set but cells is not,
  // because no cell hit its own limit.
  DatabaseQueryOutput out = std::move(rows).finish({}, 7);
  ASSERT_EQ(out.rows.size(), 1u);
  ASSERT_EQ(out.rows[0].size(), 18u);
  EXPECT_FALSE(out.rows[0][15].truncated);
  EXPECT_EQ(out.rows[0][16].value, "");
  EXPECT_TRUE(out.rows[0][16].truncated);
  EXPECT_FALSE(out.rows[0][17].truncated);
  EXPECT_TRUE(out.truncation.bytes);
  EXPECT_FALSE(out.truncation.cells);
  EXPECT_FALSE(out.truncation.rows);
  EXPECT_EQ(out.returned_bytes, kResultByteBudget);
  EXPECT_EQ(out.affected_rows, 7u);
}

// to_json writes keys in a fixed order. A null cell has only its kind, and nullopt becomes a JSON
// null for affected_rows.
TEST(QueryResultJson, KeyOrdersAndHelpers) {
  RowCollector rows;
  ASSERT_TRUE(rows.begin_row());
  rows.add_cell(DatabaseCell{});
  rows.add_cell(scalar_cell("x", false, rows.budget()));
  rows.end_row();
  util::Json json = to_json(std::move(rows).finish({"n", "t"}, std::nullopt));
  EXPECT_EQ(util::dump_compact(json),
            R"({"columns":["n","t"],"rows":[[{"kind":"null"},{"kind":"text","value":"x","size_bytes":1,)"
            R"("truncated":false}]],"truncated":false,"truncation":{"rows":false,"bytes":false,"cells":false},)"
            R"("returned_bytes":1,"affected_rows":null})");
  EXPECT_EQ(util::dump_compact(to_json(DatabaseColumn{"id", "int", false, true})),
            R"({"name":"id","data_type":"int","nullable":false,"primary_key":true})");

  std::uint64_t budget = kResultByteBudget;
  // All describe cells share one budget. As text cells, each costs only its length, so none of
  // them is cut.
  auto text = [&](std::string v) { return scalar_cell(std::move(v), false, budget); };
  const std::vector<DatabaseRow> describe = {
      {text("id"), text("int"), text("NO"), text("PRI")},
      {text("name"), text("text"), text("Yes"), text("")},
      {DatabaseCell{}, text("blob")},
      {},
  };
  // Only rows whose first cell holds text give a name: the null first cell and the empty row are
  // skipped.
  EXPECT_EQ(names_from_first_cells(describe), (std::vector<std::string>{"id", "name"}));
  // Every row gives a column, even empty ones. "NO" means not nullable and "PRI" means primary
  // key, while "Yes" in mixed case counts as nullable. A row with a null name and no third cell
  // gives an empty name, nullable and not primary.
  auto columns = columns_from_describe_rows(describe);
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_TRUE(columns[0].primary_key);
  EXPECT_FALSE(columns[0].nullable);
  EXPECT_TRUE(columns[1].nullable);
  EXPECT_EQ(columns[2].name, "");
  EXPECT_TRUE(columns[2].nullable);
  EXPECT_FALSE(columns[2].primary_key);
}

}  // namespace
}  // namespace commands
