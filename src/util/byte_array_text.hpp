#pragma once
// Bytes written as a JSON array of integers ("[0,255,10]"), exactly as util::dump_compact
// writes a Json array of those numbers, without building one node per byte on the way.
// Terminal output travels to the page in this form, a chunk of up to 64 KiB at a time.

#include <cstdint>
#include <span>
#include <string>

namespace util {

// Appends "[b0,b1,...]" ("[]" for no bytes) to `out`.
void append_byte_array_text(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace util
