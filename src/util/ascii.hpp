#pragma once
// ASCII-only case folding, for protocol words (header names, SQL keywords) that must
// not follow the locale. Bytes outside A-Z are kept as they are, so UTF-8 text passes
// through unchanged. Pure and thread-safe.

#include <string>
#include <string_view>

namespace util {

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace util
