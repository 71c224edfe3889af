/*
 * Classifies and skips Unicode white space in UTF-8 text: ASCII is decided inline, other code
 * points ask ICU for the White_Space property, and both scanners decode one character at a time
 * with decode_utf8_at.
 */
#include "util/white_space.hpp"

#include "util/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace util {
namespace {

bool space_cp(UChar32 c) { return c >= 0 && is_white_space(static_cast<char32_t>(c)); }

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = skip_space(text, 0);
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    util::DecodedChar d = util::decode_utf8_at(text, i);
    i += d.len;
    // end moves only past a non-space character, so trailing space is dropped while inner space
    // stays.
    if (!space_cp(d.cp)) end = i;
  }
  return text.substr(start, end - start);
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    util::DecodedChar d = util::decode_utf8_at(text, pos);
    if (!space_cp(d.cp)) break;
    pos += d.len;
  }
  return std::min(pos, text.size());
}

}  // namespace util
