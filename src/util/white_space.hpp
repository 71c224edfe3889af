#pragma once
// Unicode white space (the White_Space property) in UTF-8 text. An ill-formed byte
// sequence is never white space. Pure and thread-safe.

#include <cstddef>
#include <string_view>

namespace util {

bool is_white_space(char32_t c);

// `text` without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// First byte position at or after `pos` that is not white space (text.size() at the end).
std::size_t skip_space(std::string_view text, std::size_t pos);

}  // namespace util
