#pragma once
#include <string>
#include <string_view>

namespace util {

bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Length of the valid UTF-8 prefix of `s` that is at most `max_bytes` long and does not
// end inside a character.
std::size_t utf8_floor(std::string_view s, std::size_t max_bytes);

}  // namespace util
