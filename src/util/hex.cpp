/*
 * Converts between bytes and hex text. from_hex reads digit pairs through hex_digit_value, and on
 * the first bad byte it names that byte with literal() and its position. append_hex writes
 * lower-case pairs straight into the grown string.
 */
#include "util/hex.hpp"

#include <cstdio>
#include <string>

namespace util {
namespace {

// A byte of the text read as the code point of the same number, written as a quoted
// character literal: 'g', '\n', '\'', '\u{7f}', 'é'.
std::string literal(unsigned char b) {
  switch (b) {
    case '\0':
      return "'\\0'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (b < 0x20 || (b >= 0x7f && b < 0xa0) || b == 0xad) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", b);
    return buf;
  }
  std::string out = "'";
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    // A byte of 0x80 or more is taken as the code point of the same number and written as two
    // UTF-8 bytes: 0xE9 becomes C3 A9, shown as 'é'.
    out.push_back(static_cast<char>(0xc0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
  }
  return out + "'";
}

}  // namespace

util::Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // The length is checked before any digit, so "abg" fails as an odd count rather than naming 'g'.
  if (text.size() % 2 != 0) return util::err("Odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    if (hi < 0) {
      return util::err("Invalid character " + literal(static_cast<unsigned char>(text[i])) + " at position " +
                       std::to_string(i));
    }
    int lo = hex_digit_value(text[i + 1]);
    if (lo < 0) {
      return util::err("Invalid character " + literal(static_cast<unsigned char>(text[i + 1])) + " at position " +
                       std::to_string(i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

void append_hex(std::string& out, const void* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t at = out.size();
  // The string is grown once and then filled by index, two digits per byte.
  out.resize(at + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[at++] = kDigits[p[i] >> 4];
    out[at++] = kDigits[p[i] & 15];
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace util
