#pragma once
// Text-level view of one SQL statement typed by the user: literals and comments are
// blanked byte for byte so that keywords inside them never count, and a few scanners
// walk the blanked text. Nothing here talks to a database. All functions are pure and
// thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace commands {

enum class SqlEngine { MySql, Postgres, Sqlite };

// "mysql", "postgres" or "sqlite", exactly (case-sensitive).
std::optional<SqlEngine> engine_from_name(std::string_view name);

// How the session that runs a statement reads quotes. Each server's out-of-the-box
// settings are the default; the query and write-count commands read the real ones from
// the connection that runs the statement and read the statement again with them.
struct QuoteRules {
  // MySQL: backslash escapes in '...' and "..." (off under sql_mode NO_BACKSLASH_ESCAPES).
  // PostgreSQL: backslash escapes in plain '...' strings as well as E'...'
  // (standard_conforming_strings off). SQLite: never.
  bool backslash_escapes = false;
  // MySQL sql_mode ANSI_QUOTES: "..." quotes a name, read without backslash escapes.
  bool double_quotes_name = false;
  friend bool operator==(const QuoteRules&, const QuoteRules&) = default;
};

QuoteRules default_quote_rules(SqlEngine engine);

// Statements longer than this (after trimming, in UTF-8 bytes) are refused.
inline constexpr std::size_t kMaxStatementBytes = 100000;

// Byte range [start, end) of a quoted literal or quoted name, quotes included.
struct LiteralSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const LiteralSpan&, const LiteralSpan&) = default;
};

struct StrippedStatement {
  // `source` with every literal and comment replaced by spaces; same byte length, so a
  // byte offset means the same place in both. Outside literals and comments, every byte
  // the engine reads as part of a name although it is no ASCII letter, digit or "_"
  // (bytes from 0x80 up, "$", and on MySQL "." inside "@variable" names) is replaced by
  // the letter "x": the word scanners then see one word where the server sees one name.
  // Names are always taken from `source`.
  std::string stripped;
  // The statement as received, leading and trailing white space removed.
  std::string source;
  // In text order.
  std::vector<LiteralSpan> literal_spans;
  // Something the server may read otherwise than this blanking does: an executable
  // comment of MySQL or MariaDB ("/*!", "/*M!"), whose body the server runs or skips by
  // its own version, a NUL byte, where a server's reading of the text stops, or a
  // PostgreSQL U&"..." name, which may spell its characters as escapes. The gate
  // refuses such a statement.
  bool unreadable = false;
};

// Trims, blanks literals and comments by the engine's own lexical rules, and checks
// that exactly one statement is present. Errors: "查询语句过长", "没有可执行的语句",
// "为保护数据库，一次只能执行一条语句". A trailing ";" is accepted and kept.
util::Result<StrippedStatement> stripped_statement(SqlEngine engine, std::string_view sql);
util::Result<StrippedStatement> stripped_statement(SqlEngine engine, QuoteRules rules, std::string_view sql);

// "_" or a Unicode alphabetic or numeric character.
bool is_word_char(char32_t c);

struct Word {
  std::string_view text;  // as written; points into the scanned text
  std::size_t end = 0;    // byte position just after the word
};
// The maximal run of word characters starting exactly at `pos`; nothing when the
// character there is not a word character or `pos` is at the end.
std::optional<Word> read_word(std::string_view text, std::size_t pos);

// Position just after the ")" that closes the "(" at `open` (nested groups counted),
// or nothing when it is never closed.
// REQUIRES: text[open] == '('
std::optional<std::size_t> skip_paren_group(std::string_view text, std::size_t open);

// Words from `pos` on that stand outside parentheses, in ASCII lower case. An unclosed
// "(" ends the scan (the words found so far are kept).
std::vector<std::string> top_level_words(std::string_view text, std::size_t pos);

// Position just after the first "where" (any ASCII case) outside parentheses from `pos`
// on; nothing when there is none or an unclosed "(" comes first.
std::optional<std::size_t> find_top_level_word(std::string_view text, std::size_t pos);

// The first word equal to `word` (ASCII case-insensitive) outside parentheses from
// `pos` on; nothing when there is none or an unclosed "(" comes first.
std::optional<Word> find_top_level(std::string_view text, std::size_t pos, std::string_view word);

// True when a word that changes which rows a write touches ("on", "join", "limit",
// "order", "union", "using") is in the list of lower-case words.
bool has_shape_changing_word(const std::vector<std::string>& words);

}  // namespace commands
