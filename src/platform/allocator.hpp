#pragma once
// How the process's allocator treats big blocks, set once at start (by the application
// and by kavo-invoke, which must behave as it does).

#include <cstddef>

namespace platform {

// Blocks of at least this size are mapped on their own and given back to the system
// as soon as they are freed.
inline constexpr std::size_t kOwnMappingBytes = 1024 * 1024;

// Fixes glibc's threshold for mapping a block on its own at kOwnMappingBytes, and the
// one for giving a heap's free top back to the system at twice that. Called once, first
// thing in main.
void keep_big_blocks_apart();

}  // namespace platform
