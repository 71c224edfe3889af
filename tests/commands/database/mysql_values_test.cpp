/*
 * Checks how MySQL result columns are classified and turned into cells. mysql_value_rule picks
 * Number, TextOrBlob or Blob from a column's type, its character-set number and an introspection
 * flag. mysql_cell then applies that rule to one raw value, or to nullopt for NULL, while drawing
 * on a byte budget. The cases fix which bytes stay text, which become Base64 blobs, and how
 * invalid UTF-8 is handled under each rule.
 */
#include "commands/database/mysql_values.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

namespace commands {
namespace {

TEST(MysqlValues, RuleByTypeAndCharacterSet) {
  constexpr unsigned kUtf8mb4Bin = 46;
  struct Case {
    unsigned type, charset;
    bool introspection;
    MysqlValueRule want;
  };
  // In this table only the string and geometry types with charset 63 and the flag off expect Blob.
  // The last row shows that turning introspection on moves the same VAR_STRING/63 column to
  // TextOrBlob.
  const Case kCases[] = {
      {MYSQL_TYPE_LONGLONG, 63, false, MysqlValueRule::Number},
      {MYSQL_TYPE_NEWDECIMAL, 63, false, MysqlValueRule::Number},
      {MYSQL_TYPE_YEAR, 63, false, MysqlValueRule::Number},
      {MYSQL_TYPE_DATETIME, 63, false, MysqlValueRule::TextOrBlob},
      {MYSQL_TYPE_BIT, 63, false, MysqlValueRule::TextOrBlob},
      {MYSQL_TYPE_JSON, 63, false, MysqlValueRule::TextOrBlob},
      // utf8mb4_bin text (and MariaDB's JSON, a LONGTEXT in it) carries the BINARY flag
      // but is text: only the binary character set makes a blob.
      {MYSQL_TYPE_VAR_STRING, kUtf8mb4Bin, false, MysqlValueRule::TextOrBlob},
      {MYSQL_TYPE_BLOB, kUtf8mb4Bin, false, MysqlValueRule::TextOrBlob},
      {MYSQL_TYPE_VAR_STRING, 63, false, MysqlValueRule::Blob},
      {MYSQL_TYPE_BLOB, 63, false, MysqlValueRule::Blob},
      {MYSQL_TYPE_GEOMETRY, 63, false, MysqlValueRule::Blob},
      {MYSQL_TYPE_VAR_STRING, 63, true, MysqlValueRule::TextOrBlob},
  };
  for (const auto& c : kCases) {
    // The trace prints type/charset/flag, so a failing row in the loop can be told apart from the
    // others.
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.charset << "/" << c.introspection);
    EXPECT_EQ(mysql_value_rule(c.type, c.charset, c.introspection), c.want);
  }
}

TEST(MysqlValues, Cells) {
  // One budget variable, starting at kResultByteBudget, is passed to all four calls below.
  std::uint64_t budget = kResultByteBudget;
  EXPECT_EQ(mysql_cell(MysqlValueRule::Blob, std::nullopt, budget).kind, CellKind::Null);
  // Under Number an invalid byte is replaced by U+FFFD, whose UTF-8 is EF BF BD, and the cell
  // stays a number.
  DatabaseCell number = mysql_cell(MysqlValueRule::Number, std::string_view("1\xff"), budget);
  EXPECT_EQ(number.kind, CellKind::Number);
  EXPECT_EQ(number.value, "1\xEF\xBF\xBD");  // replaced, never a blob
  // A lone 0xff byte is not UTF-8, so TextOrBlob falls back to a Base64 blob.
  DatabaseCell not_utf8 = mysql_cell(MysqlValueRule::TextOrBlob, std::string_view("\xff"), budget);
  EXPECT_EQ(not_utf8.kind, CellKind::Blob);
  EXPECT_EQ(not_utf8.value, "/w==");
  // Blob encodes even valid text: "abc" becomes "YWJj".
  DatabaseCell bytes = mysql_cell(MysqlValueRule::Blob, std::string_view("abc"), budget);
  EXPECT_EQ(bytes.kind, CellKind::Blob);
  EXPECT_EQ(bytes.value, "YWJj");
}

}  // namespace
}  // namespace commands
