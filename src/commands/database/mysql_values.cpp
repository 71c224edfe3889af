#include "commands/database/mysql_values.hpp"

#include <mysql.h>

#include "util/utf8.hpp"

namespace commands {

MysqlValueRule mysql_value_rule(unsigned type, unsigned charset, bool introspection) {
  switch (type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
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
    case MysqlValueRule::TextOrBlob:
      return text_or_blob_cell(*value, budget);
    case MysqlValueRule::Blob:
      return blob_cell(*value, budget);
  }
  return DatabaseCell{};
}

}  // namespace commands
