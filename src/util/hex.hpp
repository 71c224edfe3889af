#pragma once
// Hexadecimal text to bytes (either letter case), and bytes appended to a text as
// lower-case hex (util::to_hex answers a new text).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

// Fails with "Odd number of digits", or with "Invalid character 'g' at position 4" for
// the first byte that is not a hex digit (its zero-based byte position; the character
// quoted and escaped as a character literal).
util::Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Appends the `n` bytes at `data` to `out` as 2n lower-case hex digits.
void append_hex(std::string& out, const void* data, std::size_t n);

// The value of one hex digit (either letter case), or -1 for any other character.
int hex_digit_value(char c);

}  // namespace util
