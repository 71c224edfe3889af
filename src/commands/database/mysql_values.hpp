#pragma once
// MySQL values of the text protocol turned into result cells. Every value arrives as
// bytes (or NULL); the column's type code and character set decide what the bytes
// mean. Pure.
//
// Text against blob is decided by the character set, not by the BINARY flag: the
// server sets that flag for every *_bin collation, so utf8mb4_bin text and MariaDB's
// JSON (LONGTEXT COLLATE utf8mb4_bin) would otherwise come back as blobs. Only the
// binary character set (63) marks bytes that are not text.

#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/database/query_result.hpp"

namespace commands {

inline constexpr unsigned kMysqlBinaryCharset = 63;

enum class MysqlValueRule {
  Number,      // the bytes as UTF-8 text, invalid sequences replaced
  Float,       // FLOAT: the server's text read as a float, written as its shortest plain decimal
  Double,      // DOUBLE: the same for a double
  TextOrBlob,  // text when the bytes are valid UTF-8, else blob
  Blob,
};

// The rule for a column of protocol type `type` in character set `charset`. In the
// results of SHOW, DESCRIBE, DESC and EXPLAIN (`introspection`) binary columns are read
// as text too.
MysqlValueRule mysql_value_rule(unsigned type, unsigned charset, bool introspection);

// One value (nullopt for NULL) as a cell charged to `budget`.
DatabaseCell mysql_cell(MysqlValueRule rule, std::optional<std::string_view> value, std::uint64_t& budget);

}  // namespace commands
