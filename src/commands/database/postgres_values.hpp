#pragma once
// PostgreSQL values in the binary wire format, turned into result cells by the type the
// server reports for the column. A value whose type has no rule, or whose typed
// decoding fails (infinite timestamps, dates outside years 0000-9999, text that is not
// UTF-8, NaN numerics), falls back to a blob of its raw wire bytes. JSON is written again
// compactly with sorted keys, except a value over 1 MiB, which is kept as the server's
// text (that rewrite would hold the whole document in memory several times). Only the
// kept part of a value is ever copied. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/database/query_result.hpp"

namespace commands {

enum class PostgresValueKind {
  Bool,
  Bytea,
  Text,
  Int2,
  Int4,
  Int8,
  Oid,
  Float4,
  Float8,
  Json,
  Jsonb,
  Date,
  Time,
  Timestamp,
  Timestamptz,
  Uuid,
  Numeric,
  Enum,
  Raw,
};

// The conversion rule of a column of type `type_oid`; `is_enum` when the type is a
// user-defined enum.
PostgresValueKind postgres_value_kind(std::uint32_t type_oid, bool is_enum);

// True for the types with a rule of their own, which are all built in.
bool is_builtin_postgres_type(std::uint32_t type_oid);

// One value (`value` nullopt for SQL NULL) as a cell charged to `budget`.
DatabaseCell postgres_cell(PostgresValueKind kind, std::optional<std::string_view> value, std::uint64_t& budget);

// Binary NUMERIC as PostgreSQL's own text for a finite value; nothing for NaN,
// infinities and malformed input.
std::optional<std::string> postgres_numeric(std::string_view value);

}  // namespace commands
