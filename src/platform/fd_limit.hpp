#pragma once
// The process's limit on open descriptors. Linux starts programs with a soft limit of
// 1024, far below the hard limit; a capture proxy holds two descriptors per proxied
// connection, SSH sessions and transfers hold more, so the process raises its soft
// limit to the hard one once at start.

#include <sys/resource.h>

namespace platform {

// Raises the soft RLIMIT_NOFILE to the hard limit; answers the soft limit in force
// afterwards. A failure leaves the limit as it was.
rlim_t raise_open_file_limit();

}  // namespace platform
