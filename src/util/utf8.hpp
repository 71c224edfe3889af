#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Length of the valid UTF-8 prefix of `s` that is at most `max_bytes` long and does not
// end inside a character.
std::size_t utf8_floor(std::string_view s, std::size_t max_bytes);

// The code point that starts at byte `pos` of `s` (pos < s.size()): `cp` is negative for
// an ill-formed sequence, and `len`, the bytes it takes, is at least 1.
struct DecodedChar {
  std::int32_t cp;
  std::size_t len;
};
DecodedChar decode_utf8_at(std::string_view s, std::size_t pos);

}  // namespace util
