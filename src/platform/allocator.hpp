#pragma once
// How the process's allocator treats buffers of megabytes. By default each one is mapped
// fresh from the kernel and handed back when freed, so every page of it faults in again
// on first touch: for answers that carry a file's bytes (read in 4 MiB ranges, each
// written out as Base64 and JSON) those faults cost more than the copying itself. Kept
// in the allocator's heap instead, a freed buffer serves the next one.

namespace platform {

// Call once at start, before other threads run. Buffers up to 32 MiB come from the heap,
// and up to 64 MiB of free memory at its top is kept rather than returned.
void keep_large_buffers();

}  // namespace platform
