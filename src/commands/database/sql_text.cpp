#include "commands/database/sql_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace {

bool word_cp(UChar32 c) { return c >= 0 && is_word_char(static_cast<char32_t>(c)); }

bool ascii_space_or_control(unsigned char c) { return c <= 0x20 || c == 0x7F; }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// What a byte that the server reads as part of a name becomes in the blanked text.
constexpr char kNameLetter = 'x';

// PostgreSQL's scanner works on bytes: every byte from 0x80 up is a letter to it, so
// "€" or an ideographic space may start or continue a name or a dollar-quote tag.
bool pg_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool pg_tag_char(unsigned char c) { return pg_ident_start(c) || ascii_digit(c); }
bool pg_ident_char(unsigned char c) { return pg_tag_char(c) || c == '$'; }

// Blanks literals and comments in a copy of the trimmed statement. Every special
// character is ASCII and UTF-8 continuation bytes never are, so stepping by bytes is
// safe; blanking a range replaces each of its bytes with one space.
class Stripper {
 public:
  Stripper(SqlEngine engine, QuoteRules rules, std::string_view source)
      : engine_(engine), rules_(rules), src_(source), out_(source) {}

  StrippedStatement run() && {
    std::size_t i = 0;
    while (i < src_.size()) i = engine_ == SqlEngine::Postgres ? pg_step(i) : step(i);
    // Servers and client libraries read the text as C strings in places: whatever
    // follows a NUL may never be seen, or be seen differently.
    if (src_.find('\0') != std::string_view::npos) unreadable_ = true;
    return {std::move(out_), std::string(src_), std::move(spans_), unreadable_};
  }

 private:
  unsigned char at(std::size_t i) const { return i < src_.size() ? static_cast<unsigned char>(src_[i]) : 0; }

  // MySQL and SQLite, token by token only where it matters: both read names and numbers
  // without any quote or comment character inside them.
  std::size_t step(std::size_t i) {
    const unsigned char c = at(i);
    const unsigned char next = at(i + 1);
    if (c == '\'') return quoted(i, rules_.backslash_escapes, true);
    if (c == '"') return quoted(i, rules_.backslash_escapes && !rules_.double_quotes_name, true);
    if (c == '`') return quoted(i, false, true);
    if (c == '[' && engine_ == SqlEngine::Sqlite) return bracketed(i);
    // "#" comments only on MySQL; SQLite reads "#name" as a parameter.
    if (c == '#' && engine_ == SqlEngine::MySql) return line_comment(i, false);
    if (c == '-' && next == '-' && dashes_open_comment(i)) return line_comment(i, false);
    if (c == '/' && next == '*') return engine_ == SqlEngine::MySql ? mysql_block_comment(i) : block_comment(i);
    if (c == '@' && engine_ == SqlEngine::MySql) return mysql_variable(i);
    if (c >= 0x80 || c == '$') return name_byte(i);
    return i + 1;
  }

  // Both servers read every byte from 0x80 up as part of a name (so an ideographic or
  // no-break space glues the words around it together) and take "$" into names too.
  // The blanked text carries such a byte as a plain letter, so that the word scanners
  // below join and split words where the server does.
  std::size_t name_byte(std::size_t i) {
    out_[i] = kNameLetter;
    return i + 1;
  }

  // "@name" and "@@name": MySQL and MariaDB read ".", "$" and every byte from 0x80 up as
  // part of the variable's name ("@x.WHERE" is one name, not "@x" and a keyword).
  std::size_t mysql_variable(std::size_t i) {
    std::size_t j = i + 1;
    if (at(j) == '@') ++j;
    while (j < src_.size()) {
      const unsigned char c = at(j);
      const bool name = ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '.' ||
                        c == '$' || c >= 0x80;
      if (!name) break;
      out_[j++] = kNameLetter;
    }
    return j;
  }

  // PostgreSQL, token by token as its scanner goes: what may open a literal depends on
  // the token it would continue ("a$b$" is one name, "1$b$" a number and a dollar quote).
  std::size_t pg_step(std::size_t i) {
    const unsigned char c = at(i);
    const unsigned char next = at(i + 1);
    if (c == '\'') return quoted(i, rules_.backslash_escapes, true);
    if (c == '"') return quoted(i, false, true);
    // The server refuses any back-quote; reading it as a quote keeps names the user
    // meant as quoted together.
    if (c == '`') return quoted(i, false, true);
    // "#" is an operator here. A line comment ends at a carriage return too.
    if (c == '-' && next == '-') return line_comment(i, true);
    if (c == '/' && next == '*') return block_comment(i);
    if (c == '$') return pg_dollar(i);
    if (pg_ident_start(c)) return pg_word(i);
    if (ascii_digit(c) || (c == '.' && ascii_digit(next))) return pg_number(i);
    return i + 1;
  }

  // A keyword or name, or the prefix letter of a string constant: E'' reads backslash
  // escapes always, B'' and X'' end at the first quote, N'' is a plain string, U&''
  // and U&"" double their quotes only.
  std::size_t pg_word(std::size_t i) {
    const unsigned char lower = at(i) | 0x20;
    // U&"..." names may spell any character as an escape (U&"pg\005fsleep"): the name
    // the server calls is not the one written.
    if (lower == 'u' && at(i + 1) == '&' && at(i + 2) == '"') unreadable_ = true;
    if (at(i + 1) == '\'') {
      if (lower == 'e') return quoted(i + 1, true, true);
      if (lower == 'b' || lower == 'x') return quoted(i + 1, false, false);
      if (lower == 'n') return quoted(i + 1, rules_.backslash_escapes, true);
    }
    if (lower == 'u' && at(i + 1) == '&' && (at(i + 2) == '\'' || at(i + 2) == '"')) return quoted(i + 2, false, true);
    std::size_t j = i;
    for (; j < src_.size() && (j == i || pg_ident_char(at(j))); ++j) {
      if (at(j) >= 0x80 || at(j) == '$') out_[j] = kNameLetter;
    }
    return j;
  }

  std::size_t pg_number(std::size_t i) {
    std::size_t j = i;
    while (ascii_digit(at(j))) ++j;
    if (at(j) == '.' && at(j + 1) != '.') {
      ++j;
      while (ascii_digit(at(j))) ++j;
    }
    if ((at(j) | 0x20) == 'e') {
      std::size_t k = j + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (ascii_digit(at(k))) {
        j = k;
        while (ascii_digit(at(j))) ++j;
      }
    }
    return j;
  }

  // "$1" is a parameter; "$$" and "$tag$" open a string that the same delimiter closes.
  std::optional<std::size_t> dollar_tag_end(std::size_t start) const {
    std::size_t j = start + 1;
    if (pg_ident_start(at(j))) {
      ++j;
      while (j < src_.size() && pg_tag_char(at(j))) ++j;
    }
    if (at(j) != '$' || j >= src_.size()) return std::nullopt;
    return j + 1;
  }

  std::size_t pg_dollar(std::size_t start) {
    if (ascii_digit(at(start + 1))) {
      std::size_t j = start + 1;
      while (ascii_digit(at(j))) ++j;
      return j;
    }
    auto tag_end = dollar_tag_end(start);
    if (!tag_end) return start + 1;
    std::string_view tag = src_.substr(start, *tag_end - start);
    std::size_t close = src_.find(tag, *tag_end);
    return literal(start, close == std::string_view::npos ? src_.size() : close + tag.size());
  }

  // "--" opens a comment in PostgreSQL and SQLite whatever follows; MySQL needs a space
  // or control character after it (else "1--1" would be one minus minus one).
  bool dashes_open_comment(std::size_t i) const {
    if (engine_ != SqlEngine::MySql) return true;
    return i + 2 == src_.size() || ascii_space_or_control(at(i + 2));
  }

  // The literal whose opening quote is at `quote`; a prefix letter before it stays.
  // `doubling`: two quotes in a row stand for one.
  std::size_t quoted(std::size_t quote, bool escapes, bool doubling) {
    const char q = src_[quote];
    std::size_t j = quote + 1;
    std::size_t end = src_.size();
    while (j < src_.size()) {
      if (escapes && src_[j] == '\\') {
        j += 2;
      } else if (src_[j] == q) {
        if (doubling && j + 1 < src_.size() && src_[j + 1] == q) {
          j += 2;
        } else {
          end = j + 1;
          break;
        }
      } else {
        ++j;
      }
    }
    return literal(quote, end);
  }

  std::size_t bracketed(std::size_t start) {
    std::size_t close = src_.find(']', start + 1);
    return literal(start, close == std::string_view::npos ? src_.size() : close + 1);
  }

  std::size_t line_comment(std::size_t start, bool carriage_return_ends) {
    std::size_t end = src_.find_first_of(carriage_return_ends ? std::string_view("\n\r") : std::string_view("\n"), start);
    if (end == std::string_view::npos) end = src_.size();
    blank(start, end);
    return end;
  }

  // MySQL runs the body of "/*!" (and MariaDB that of "/*M!") as code, or skips it when
  // a version number follows that is above its own; either way the statement is not
  // what this blanking reads, so the comment marks it unreadable.
  std::size_t mysql_block_comment(std::size_t start) {
    std::string_view rest = src_.substr(start);
    if (rest.starts_with("/*!") || rest.starts_with("/*M!") || rest.starts_with("/*m!")) unreadable_ = true;
    return block_comment(start);
  }

  std::size_t block_comment(std::size_t start) {
    std::size_t end = src_.size();
    if (engine_ == SqlEngine::Postgres) {
      // PostgreSQL nests block comments.
      int depth = 0;
      for (std::size_t j = start; j + 1 < src_.size();) {
        if (src_[j] == '/' && src_[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (src_[j] == '*' && src_[j + 1] == '/') {
          j += 2;
          if (--depth == 0) {
            end = j;
            break;
          }
        } else {
          ++j;
        }
      }
    } else {
      std::size_t close = src_.find("*/", start + 2);
      if (close != std::string_view::npos) end = close + 2;
    }
    blank(start, end);
    return end;
  }

  std::size_t literal(std::size_t start, std::size_t end) {
    blank(start, end);
    spans_.push_back({start, end});
    return end;
  }

  void blank(std::size_t start, std::size_t end) {
    std::fill(out_.begin() + static_cast<std::ptrdiff_t>(start), out_.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  }

  SqlEngine engine_;
  QuoteRules rules_;
  std::string_view src_;
  std::string out_;
  std::vector<LiteralSpan> spans_;
  bool unreadable_ = false;
};

// Walks the words outside parentheses from `pos`; `on_word` returns true to stop.
// Answers false when an unclosed "(" ended the walk.
template <class OnWord>
bool walk_top_level(std::string_view text, std::size_t pos, OnWord on_word) {
  for (pos = util::skip_space(text, pos); pos < text.size(); pos = util::skip_space(text, pos)) {
    if (text[pos] == '(') {
      auto after = skip_paren_group(text, pos);
      if (!after) return false;
      pos = *after;
    } else if (auto word = read_word(text, pos)) {
      if (on_word(*word)) return true;
      pos = word->end;
    } else {
      pos += util::decode_utf8_at(text, pos).len;
    }
  }
  return true;
}

}  // namespace

std::optional<SqlEngine> engine_from_name(std::string_view name) {
  if (name == "mysql") return SqlEngine::MySql;
  if (name == "postgres") return SqlEngine::Postgres;
  if (name == "sqlite") return SqlEngine::Sqlite;
  return std::nullopt;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

QuoteRules default_quote_rules(SqlEngine engine) { return {engine == SqlEngine::MySql, false}; }

util::Result<StrippedStatement> stripped_statement(SqlEngine engine, std::string_view sql) {
  return stripped_statement(engine, default_quote_rules(engine), sql);
}

util::Result<StrippedStatement> stripped_statement(SqlEngine engine, QuoteRules rules, std::string_view sql) {
  std::string_view source = util::trim_white_space(sql);
  if (source.size() > kMaxStatementBytes) return util::err("查询语句过长");
  StrippedStatement out = Stripper(engine, rules, source).run();

  std::size_t pieces = 0;
  std::string_view rest = out.stripped;
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (util::skip_space(piece, 0) < piece.size()) ++pieces;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (pieces == 0) return util::err("没有可执行的语句");
  if (pieces > 1) return util::err("为保护数据库，一次只能执行一条语句");
  return out;
}

std::optional<Word> read_word(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size()) {
    util::DecodedChar d = util::decode_utf8_at(text, end);
    if (!word_cp(d.cp)) break;
    end += d.len;
  }
  if (end == pos) return std::nullopt;
  return Word{text.substr(pos, end - pos), end};
}

std::optional<std::size_t> skip_paren_group(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && depth > 0 && --depth == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

std::vector<std::string> top_level_words(std::string_view text, std::size_t pos) {
  std::vector<std::string> words;
  walk_top_level(text, pos, [&](const Word& w) {
    words.push_back(util::ascii_lower(w.text));
    return false;
  });
  return words;
}

std::optional<std::size_t> find_top_level_word(std::string_view text, std::size_t pos) {
  auto where = find_top_level(text, pos, "where");
  if (!where) return std::nullopt;
  return where->end;
}

std::optional<Word> find_top_level(std::string_view text, std::size_t pos, std::string_view word) {
  std::optional<Word> found;
  walk_top_level(text, pos, [&](const Word& w) {
    if (util::ascii_iequals(w.text, word)) found = w;
    return found.has_value();
  });
  return found;
}

bool has_shape_changing_word(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 6> kShapeWords = {"on", "join", "limit", "order", "union", "using"};
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(kShapeWords.begin(), kShapeWords.end(), w) != kShapeWords.end();
  });
}

}  // namespace commands
