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

// The character that ends just before `pos`, or a negative code point at the start.
UChar32 char_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return -1;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  util::DecodedChar d = util::decode_utf8_at(s, start);
  return start + d.len == pos ? d.cp : -1;
}

bool ascii_space_or_control(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Blanks literals and comments in a copy of the trimmed statement. Every special
// character is ASCII and UTF-8 continuation bytes never are, so stepping by bytes is
// safe; blanking a range replaces each of its bytes with one space.
class Stripper {
 public:
  Stripper(SqlEngine engine, std::string_view source) : engine_(engine), src_(source), out_(source) {}

  StrippedStatement run() && {
    std::size_t i = 0;
    while (i < src_.size()) i = step(i);
    return {std::move(out_), std::string(src_), std::move(spans_)};
  }

 private:
  std::size_t step(std::size_t i) {
    const char c = src_[i];
    const char next = i + 1 < src_.size() ? src_[i + 1] : '\0';
    if (c == '\'' || c == '"') return quoted(i, c, backslash_escapes(i, c));
    if (c == '`') return quoted(i, c, false);
    if (c == '[' && engine_ == SqlEngine::Sqlite) return bracketed(i);
    if (c == '#') return line_comment(i);
    if (c == '-' && next == '-' && dashes_open_comment(i)) return line_comment(i);
    if (c == '/' && next == '*') return block_comment(i);
    if (c == '$' && engine_ == SqlEngine::Postgres) {
      if (auto end = dollar_quoted(i)) return *end;
    }
    return i + 1;
  }

  // MySQL reads backslash escapes in both quote kinds. PostgreSQL only in E'...'
  // strings (standard_conforming_strings), SQLite never: treating "\'" as an escape
  // there would hide the text after a literal such as 'C:\' from the gate.
  bool backslash_escapes(std::size_t i, char quote) const {
    switch (engine_) {
      case SqlEngine::MySql:
        return true;
      case SqlEngine::Sqlite:
        return false;
      case SqlEngine::Postgres:
        if (quote != '\'' || i == 0) return false;
        if (out_[i - 1] != 'e' && out_[i - 1] != 'E') return false;
        return !word_cp(char_before(out_, i - 1));
    }
    return true;
  }

  // "--" opens a comment in PostgreSQL and SQLite whatever follows; MySQL needs a space
  // or control character after it (else "1--1" would be one minus minus one).
  bool dashes_open_comment(std::size_t i) const {
    if (engine_ != SqlEngine::MySql) return true;
    return i + 2 == src_.size() || ascii_space_or_control(static_cast<unsigned char>(src_[i + 2]));
  }

  std::size_t quoted(std::size_t start, char quote, bool escapes) {
    std::size_t j = start + 1;
    std::size_t end = src_.size();
    while (j < src_.size()) {
      if (escapes && src_[j] == '\\') {
        j += 2;
      } else if (src_[j] == quote) {
        if (j + 1 < src_.size() && src_[j + 1] == quote) {
          j += 2;
        } else {
          end = j + 1;
          break;
        }
      } else {
        ++j;
      }
    }
    return literal(start, end);
  }

  std::size_t bracketed(std::size_t start) {
    std::size_t close = src_.find(']', start + 1);
    return literal(start, close == std::string_view::npos ? src_.size() : close + 1);
  }

  // $tag$ ... $tag$ with an empty or identifier-like tag. A "$" inside an identifier
  // (PostgreSQL allows foo$bar) or a parameter such as $1 opens nothing.
  std::optional<std::size_t> dollar_quoted(std::size_t start) {
    UChar32 prev = char_before(out_, start);
    if (prev == '$' || word_cp(prev)) return std::nullopt;
    std::size_t j = start + 1;
    bool first = true;
    while (j < src_.size() && src_[j] != '$') {
      util::DecodedChar d = util::decode_utf8_at(src_, j);
      if (!word_cp(d.cp) || (first && d.cp >= '0' && d.cp <= '9')) return std::nullopt;
      first = false;
      j += d.len;
    }
    if (j >= src_.size()) return std::nullopt;
    std::string_view tag = src_.substr(start, j + 1 - start);
    std::size_t close = src_.find(tag, j + 1);
    return literal(start, close == std::string_view::npos ? src_.size() : close + tag.size());
  }

  std::size_t line_comment(std::size_t start) {
    std::size_t end = src_.find('\n', start);
    if (end == std::string_view::npos) end = src_.size();
    blank(start, end);
    return end;
  }

  std::size_t block_comment(std::size_t start) {
    if (engine_ == SqlEngine::MySql) {
      // Executable comments run on MySQL ("/*!") and MariaDB ("/*M!"), so their body
      // stays visible; only the markers and the version number are blanked.
      std::string_view rest = src_.substr(start);
      std::size_t head = rest.starts_with("/*!") ? 3 : rest.starts_with("/*M!") ? 4 : 0;
      if (head != 0) {
        std::size_t body = start + head;
        while (body < src_.size() && src_[body] >= '0' && src_[body] <= '9') ++body;
        blank(start, body);
        std::size_t close = src_.find("*/", body);
        if (close == std::string_view::npos) return src_.size();
        blank(close, close + 2);
        return close + 2;
      }
    }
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
  std::string_view src_;
  std::string out_;
  std::vector<LiteralSpan> spans_;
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

util::Result<StrippedStatement> stripped_statement(SqlEngine engine, std::string_view sql) {
  std::string_view source = util::trim_white_space(sql);
  if (source.size() > kMaxStatementBytes) return util::err("查询语句过长");
  StrippedStatement out = Stripper(engine, source).run();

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
