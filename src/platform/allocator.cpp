#include "platform/allocator.hpp"

#include <malloc.h>

namespace platform {

// glibc maps a big block on its own, but each time such a block is freed it raises that
// threshold to the block's size (up to 32 MiB); from then on blocks of that size come
// from the heap of the thread that asks, and stay there once freed. Work that moves a
// big text between threads (a record's sync seals on the blocking pool, sends on the
// transfer thread and opens the answer on another) then keeps every thread's copy at
// once: a 30 MiB record's push held ten times its size, against three with the
// threshold fixed. Blocks under 1 MiB, by far the most, are served as before.
//
// Fixing that threshold also freezes the one for handing a heap's free top back to the
// system at its start value, 128 KiB, where glibc would keep it at twice the mapping
// threshold. Every freed block over 128 KiB on top of a heap was then given back, and
// the next block of that size faulted its pages in afresh: a terminal's output chunk
// (256 KiB read, its Base64 text written) paid 1.5-2 ms a chunk for it. The rule glibc
// follows on its own is restored here.
void keep_big_blocks_apart() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kOwnMappingBytes));
}

}  // namespace platform
