#pragma once
// Hexadecimal text to bytes (either letter case). The encoder is util::to_hex.

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

// Fails with "Odd number of digits", or with "Invalid character 'g' at position 4" for
// the first byte that is not a hex digit (its zero-based byte position; the character
// quoted and escaped as a character literal).
util::Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

// The value of one hex digit (either letter case), or -1 for any other character.
int hex_digit_value(char c);

}  // namespace util
