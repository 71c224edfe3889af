#include "commands/markdown/markdown_link_forms.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "commands/markdown/html_entities.hpp"
#include "url/percent.hpp"
#include "util/hex.hpp"

namespace commands {

namespace {


bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// The characters a backslash escapes in Markdown.
bool escapable(char c) {
  return c != '\0' && std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").find(c) != std::string_view::npos;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code points the reader refuses to take from a numeric reference.
bool valid_reference_code(std::uint64_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if ((c & 0xFFFF) == 0xFFFF || (c & 0xFFFF) == 0xFFFE) return false;
  if (c <= 8 || c == 11 || (c >= 14 && c <= 31) || (c >= 127 && c <= 159)) return false;
  return c <= 0x10FFFF;
}

// "#x2F" or "#47" (at most eight digits) as its text; nullopt when the reader keeps the
// reference as written.
std::optional<std::string> numeric_reference(std::string_view name) {
  const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint64_t code = 0;
  for (char c : digits) {
    const int v = hex ? util::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (v < 0) return std::nullopt;
    code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(v);
  }
  if (!valid_reference_code(code)) return std::nullopt;
  std::string out;
  append_utf8(out, static_cast<std::uint32_t>(code));
  return out;
}

// One piece of a destination as written and what the reader makes of it: a backslash
// escape, a character reference, or one byte as it is.
struct Unit {
  std::size_t end;   // where the piece ends in the written text
  std::string text;  // what it reads as
  bool escaped;      // a backslash escape, which never ends a destination
};

Unit unit_at(std::string_view s, std::size_t i) {
  if (s[i] == '\\' && i + 1 < s.size() && escapable(s[i + 1])) return {i + 2, std::string(1, s[i + 1]), true};
  if (s[i] == '&' && i + 1 < s.size() && (ascii_letter(s[i + 1]) || s[i + 1] == '#')) {
    // "&" name ";" where the name is a letter or "#" and then 1 to 31 letters or digits.
    std::size_t k = i + 2;
    while (k < s.size() && ascii_alnum(s[k]) && k - (i + 2) < 32) ++k;
    const std::size_t run = k - (i + 2);
    if (run >= 1 && run <= 31 && k < s.size() && s[k] == ';') {
      const std::string_view name = s.substr(i + 1, k - i - 1);
      std::optional<std::string> text;
      if (name[0] == '#') {
        text = numeric_reference(name);
      } else if (auto named = html_entity(name)) {
        text = std::string(*named);
      }
      return {k + 1, text ? std::move(*text) : std::string(s.substr(i, k + 1 - i)), true};
    }
  }
  return {i + 1, std::string(1, s[i]), false};
}

// Holds a "%XX" escape of a byte beyond ASCII.
bool escapes_non_ascii(std::string_view written) {
  for (std::size_t i = 0; i + 2 < written.size(); ++i) {
    if (written[i] == '%' && util::hex_digit_value(written[i + 1]) >= 8 && util::hex_digit_value(written[i + 2]) >= 0) return true;
  }
  return false;
}

// Where link destinations begin: after "](" of an inline link or image, and after the
// ":" of a link reference definition ("[id]: dest" at the start of a line, indented at
// most three spaces).
std::vector<std::size_t> destination_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t hit = text.find("]("); hit != std::string_view::npos; hit = text.find("](", hit + 2)) {
    starts.push_back(hit + 2);
  }
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    std::size_t i = line;
    while (i < end && i - line < 3 && text[i] == ' ') ++i;
    if (i < end && text[i] == '[') {
      const std::size_t close = text.find("]:", i);
      if (close != std::string_view::npos && close < end && text.find('[', i + 1) > close) starts.push_back(close + 2);
    }
    line = end + 1;
  }
  std::sort(starts.begin(), starts.end());
  return starts;
}

}  // namespace

std::string percent_decoded(std::string_view text) { return url::percent_decode(text); }

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (ascii_alnum(c) || b == '-' || b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string encoded_link_segment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // ":" too: in a first segment it would read as a scheme.
  constexpr std::string_view kSpecial = "#?%<>\\&()`:";
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || kSpecial.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> link_destination_path(std::string_view destination) {
  std::string read;
  for (std::size_t i = 0; i < destination.size();) {
    Unit u = unit_at(destination, i);
    read += u.text;
    i = u.end;
  }
  read.resize(std::min(read.find_first_of("?#"), read.size()));
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t slash = read.find('/', from);
    const std::string segment =
        percent_decoded(std::string_view(read).substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (segment.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return std::nullopt;
    out += segment;
    if (slash == std::string::npos) break;
    out += '/';
    from = slash + 1;
  }
  return out;
}

std::string rewrite_image_folder_links(const std::string& text, const std::string& old_name,
                                       const std::string& new_name) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t pos : destination_starts(text)) {
    if (pos < copied) continue;
    std::size_t i = pos;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const bool angled = i < text.size() && text[i] == '<';
    if (angled) ++i;
    // The first segment, read piece by piece up to the first piece that reads as "/"
    // (written "/", "&sol;", "&#47;" or "\/"), as long as the destination goes on.
    const std::size_t from = i;
    std::string segment;
    std::optional<std::size_t> slash;
    int depth = 0;
    while (i < text.size()) {
      Unit u = unit_at(text, i);
      if (!u.escaped) {
        const char c = text[i];
        const bool ends = angled ? (c == '>' || c == '\n' || c == '<')
                                 : (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || (c == ')' && depth == 0));
        if (ends) break;
        if (!angled && c == '(') ++depth;
        if (!angled && c == ')') --depth;
      }
      if (u.text == "/") {
        slash = i;
        break;
      }
      segment += u.text;
      i = u.end;
    }
    if (!slash || segment.empty() || segment.find_first_of("?#") != std::string::npos) continue;
    if (segment != old_name && percent_decoded(segment) != old_name) continue;
    const std::string_view written = std::string_view(text).substr(from, *slash - from);
    out.append(text, copied, from - copied);
    // A name whose letters beyond ASCII were written percent-encoded stays so; any other
    // takes only the encoding a reader needs.
    out += escapes_non_ascii(written) ? percent_encoded(new_name) : encoded_link_segment(new_name);
    copied = *slash;
  }
  out.append(text, copied);
  return out;
}

}  // namespace commands
