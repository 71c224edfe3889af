/*
 * Validates, repairs, truncates and decodes UTF-8. The first three walk the text with
 * sequence_length, which accepts only well-formed sequences, so overlong forms, surrogates and
 * code points past U+10FFFF count as invalid; decode_utf8_at relies on ICU's U8_NEXT instead.
 */
#include "util/utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>

namespace util {
namespace {

// Length of the valid sequence starting at s[i], or 0 when it is invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // lo and hi narrow the second byte: E0 needs A0 or more against overlong forms, ED at most 9F to
  // exclude surrogates, F0 at least 90 and F4 at most 8F to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) {
      // One replacement per bad byte, then a retry at the next byte: C3 41 gives U+FFFD then A.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf8_floor(std::string_view s, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    // Stops at the first invalid sequence as well as at the limit, so the prefix is always valid.
    if (n == 0 || i + n > max_bytes) break;
    i += n;
    end = i;
  }
  return end;
}

DecodedChar decode_utf8_at(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + pos;
  // U8_NEXT advances i by the bytes it consumed and sets c negative when the sequence is
  // ill-formed.
  const auto avail = static_cast<std::int32_t>(std::min<std::size_t>(4, s.size() - pos));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(p, i, avail, c);
  return {c, static_cast<std::size_t>(i)};
}

}  // namespace util
