#pragma once
// What an error text repeats of a value the caller gave (an engine name, a header name, a
// path, a command name): at most kMaxEchoBytes of it, so that a refusal of a 10 MB
// argument stays a line. Every error text that quotes an argument goes through here.

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

inline constexpr std::size_t kMaxEchoBytes = 256;

// `value` itself when it is at most kMaxEchoBytes long; otherwise its first bytes, cut
// before a UTF-8 sequence that would not fit, followed by "…".
std::string echo(std::string_view value);

}  // namespace util
