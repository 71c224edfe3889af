#include "commands/database/mysql_values.hpp"

#include <mysql.h>

#include <charconv>
#include <cmath>
#include <string>

#include "util/utf8.hpp"

namespace commands {
namespace {

// The server writes floating-point values in its own form ("3.4e38", "1e-7"); they come
// back as the shortest plain decimal, like every engine's. Text that does not read as a
// finite number of the type stays as it came.
template <class F>
std::string plain_floating(std::string_view text) {
  F value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return util::lossy_utf8(text);
  return plain_decimal(value);
}

}  // namespace

MysqlValueRule mysql_value_rule(unsigned type, unsigned charset, bool introspection) {
  switch (type) {
    case MYSQL_TYPE_FLOAT:
      return MysqlValueRule::Float;
    case MYSQL_TYPE_DOUBLE:
      return MysqlValueRule::Double;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_NEWDECIMAL:
      return MysqlValueRule::Number;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_TIMESTAMP2:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIME2:
    case MYSQL_TYPE_JSON:
      return MysqlValueRule::TextOrBlob;
    default:
      return charset == kMysqlBinaryCharset && !introspection ? MysqlValueRule::Blob : MysqlValueRule::TextOrBlob;
  }
}

DatabaseCell mysql_cell(MysqlValueRule rule, std::optional<std::string_view> value, std::uint64_t& budget) {
  if (!value) return DatabaseCell{};
  switch (rule) {
    case MysqlValueRule::Number:
      // Numbers are short (65 digits at most), so the whole copy costs nothing.
      return scalar_cell(util::lossy_utf8(*value), true, budget);
    case MysqlValueRule::Float:
      return scalar_cell(plain_floating<float>(*value), true, budget);
    case MysqlValueRule::Double:
      return scalar_cell(plain_floating<double>(*value), true, budget);
    case MysqlValueRule::TextOrBlob:
      return text_or_blob_cell(*value, budget);
    case MysqlValueRule::Blob:
      return blob_cell(*value, budget);
  }
  return DatabaseCell{};
}

}  // namespace commands
