#include "platform/allocator.hpp"

#include <malloc.h>

namespace platform {

void keep_large_buffers() {
  // Fixed values also end glibc's own adjustment of the mapping threshold, which starts
  // at 128 KiB and only rises after a mapped buffer has been freed.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace platform
