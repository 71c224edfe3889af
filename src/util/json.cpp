/*
 * Parses JSON text through a SAX builder that caps nesting depth and keeps the last of duplicate
 * keys. A sparing variant first lifts the string values of one named member out of a copy of the
 * text, blanks them there and hands them to the builder as Secrets. The string-decoding helpers
 * follow the JSON reader's rules for string literals, so that a literal is decoded only where the
 * reader would accept it. The file also measures depth without recursion, rebuilds a value as
 * SortedJson and writes compact text.
 */
#include "util/json.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>

#include <utility>
#include <vector>

#include "util/json_builder.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"

namespace util {

BoundedJson parse_bounded(std::string_view text, std::size_t max_depth) {
  BoundedJson out;
  // Containers nested too deeply are left out rather than failing the parse, and left_out()
  // reports them afterwards.
  JsonBuilder builder(out.value, {max_depth, DuplicateKeys::kKeepLast, TooDeep::kLeaveOut});
  // The final true makes the parse strict, so text after the value is a syntax error. The builder
  // keeps that error, and it is rethrown below.
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (builder.stop() == JsonBuilder::Stop::kSyntax) std::rethrow_exception(builder.syntax_error());
  out.too_deep = builder.left_out();
  return out;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_json_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// The closing quote of the string literal that opens at text[i], or npos.
std::size_t closing_quote(std::string_view text, std::size_t i) {
  // A backslash skips the next byte, so an escaped quote never ends the literal. An unterminated
  // literal gives npos.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

int hex4(std::string_view text, std::size_t at) {
  // Fewer than four bytes left, or any byte that is not a hex digit, gives -1; "00e9" gives 233.
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  char bytes[4];
  std::size_t n = 0;
  // Callers pass at most 0x10FFFF and never a lone surrogate. 0x20AC takes the three-byte branch
  // and gives E2 82 AC.
  if (cp < 0x80) {
    bytes[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.append(std::string_view(bytes, n));
}

// Writes the text of a string literal's inside (between its quotes) into `out` as the
// JSON reader would read it; false where the reader would refuse it. Never longer than
// `raw`.
bool decode_into(std::string_view raw, std::string& out) {
  // Invalid UTF-8 in the raw bytes is refused up front; control bytes and escapes are then checked
  // one byte at a time.
  if (!is_valid_utf8(raw)) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20) return false;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i == raw.size()) return false;
    switch (raw[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int cp = hex4(raw, i + 1);
        if (cp < 0) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') return false;
          const int low = hex4(raw, i + 3);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<std::uint32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The string literal's text in a Secret, or nothing where the reader would refuse it
// (it is then left to the reader, which fails the whole text).
std::optional<Secret> decode_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());  // never outgrown, so never copied
  if (!decode_into(raw, out)) {
    // Partly decoded text is wiped before it is dropped.
    wipe_string(out);
    return std::nullopt;
  }
  return Secret(std::move(out));
}

// Decodes the string values of members named `key` in `text`, in text order, and blanks
// each one decoded (its inside becomes spaces, so the text keeps its shape).
std::vector<std::optional<Secret>> take_string_members(std::string& text, std::string_view key) {
  std::vector<std::optional<Secret>> taken;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t close = closing_quote(text, i);
    // An unterminated literal ends the scan, and whatever follows is left to the reader.
    if (close == std::string_view::npos) break;
    const std::size_t colon = skip_json_space(text, close + 1);
    // A literal counts as a member name only when the next non-space byte is ':'. Other literals
    // are skipped whole, so quotes inside them never start a match.
    const bool is_key = colon < text.size() && text[colon] == ':';
    if (!is_key) {
      i = close + 1;
      continue;
    }
    auto name = decode_string(std::string_view(text).substr(i + 1, close - i - 1));
    const std::size_t value = skip_json_space(text, colon + 1);
    if (!name || name->view() != key || value >= text.size() || text[value] != '"') {
      // Scanning resumes after the colon. The value of a member that is not taken is met next and,
      // if it is a literal, skipped as a non-name.
      i = colon + 1;
      continue;
    }
    const std::size_t value_close = closing_quote(text, value);
    if (value_close == std::string_view::npos) break;
    auto decoded = decode_string(std::string_view(text).substr(value + 1, value_close - value - 1));
    // Only a value that decoded is blanked. Spaces keep it a valid literal of the same length, so
    // offsets and shape are unchanged.
    if (decoded) std::fill(text.begin() + static_cast<std::ptrdiff_t>(value + 1), text.begin() + static_cast<std::ptrdiff_t>(value_close), ' ');
    // A refused value still takes its place as nullopt, so the entries line up with the matching
    // string-valued members in text order.
    taken.push_back(std::move(decoded));
    i = value_close + 1;
  }
  return taken;
}

}  // namespace

BoundedJson parse_bounded_sparing(std::string_view text, std::size_t max_depth, std::string_view secret_key) {
  std::string blanked(text);
  std::vector<std::optional<Secret>> spared = take_string_members(blanked, secret_key);
  BoundedJson out;
  JsonBuilder builder(out.value, {max_depth, DuplicateKeys::kKeepLast, TooDeep::kLeaveOut});
  builder.spare(secret_key, spared);
  Json::sax_parse(blanked.begin(), blanked.end(), &builder, nlohmann::detail::input_format_t::json, true);
  wipe_string(blanked);  // what the decoder did not blank: a value left to the reader
  // Wiping comes before the rethrow, so the copy is cleared even when the text fails to parse.
  if (builder.stop() == JsonBuilder::Stop::kSyntax) std::rethrow_exception(builder.syntax_error());
  out.too_deep = builder.left_out();
  return out;
}

Json parse_own_text(std::string_view text) {
  Json value;
  // No depth limit applies here, and there is no too_deep result to report.
  JsonBuilder builder(value, {std::numeric_limits<std::size_t>::max(), DuplicateKeys::kKeepLast, TooDeep::kRefuse});
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (builder.stop() == JsonBuilder::Stop::kSyntax) std::rethrow_exception(builder.syntax_error());
  return value;
}

bool deeper_than(const Json& value, std::size_t max_depth) {
  std::vector<std::pair<const Json*, std::size_t>> pending;  // containers to look into, with their level
  // A scalar at the top has depth 0 and is never deeper than any limit. The top container is level
  // 1.
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    auto [container, level] = pending.back();
    pending.pop_back();
    // Levels are checked when popped from the explicit stack, which avoids recursion. With
    // max_depth 1, [[1]] puts the inner array at level 2 and answers true; [] with max_depth 0
    // also answers true.
    if (level > max_depth) return true;
    for (const auto& item : *container) {
      if (item.is_structured()) pending.emplace_back(&item, level + 1);
    }
  }
  return false;
}

SortedJson sorted(const Json& value) {
  // Rebuilds the value node by node, recursing once per nesting level. Integer, unsigned and float
  // numbers keep their kind.
  switch (value.type()) {
    case Json::value_t::object: {
      SortedJson out = SortedJson::object();
      for (const auto& [key, item] : value.items()) out[key] = sorted(item);
      return out;
    }
    case Json::value_t::array: {
      SortedJson out = SortedJson::array();
      for (const auto& item : value) out.push_back(sorted(item));
      return out;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::binary:
      return SortedJson::binary(value.get_binary());
    default:
      return nullptr;
  }
}

// Indent -1 gives one line with no added spaces, and false leaves non-ASCII text unescaped.
// Invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

}  // namespace util
