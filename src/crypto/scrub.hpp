#pragma once
// Sealing and opening leave words of the record key in the stack frames libsodium used;
// a pool thread keeps its stack for the life of the process.

#include <cstddef>

namespace crypto {

inline constexpr std::size_t kScrubbedStackBytes = 16 * 1024;

// Overwrites kScrubbedStackBytes of stack below the caller's frame with zeros. Call it
// on the thread that did the work, after the work, from a frame no deeper than the
// one that started it.
void scrub_stack();

}  // namespace crypto
