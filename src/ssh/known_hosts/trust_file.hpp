#pragma once
// "known-hosts.json": the trusted host keys, read whole on every check and replaced
// whole on every change. Stateless and lock-free; the trust registry serialises
// writers.
//
//   {"version": 1, "hosts": [{"host", "port", "algorithm", "key_base64"}, ...]}
//
// At most 10,000 records and 2 MiB; unknown keys, a repeated (host, port) and
// non-canonical Base64 make the whole file invalid.

#include <filesystem>
#include <vector>

#include "ssh/known_hosts/known_host.hpp"

namespace ssh::known_hosts {

inline constexpr std::size_t kMaxKnownHosts = 10000;
inline constexpr std::size_t kMaxKnownHostsBytes = 2 * 1024 * 1024;

// A missing file is an empty list. Unreadable: Storage. Anything malformed:
// InvalidStore (the parser's detail is not kept).
util::Result<std::vector<KnownHost>, HostKeyError> load_known_hosts(const std::filesystem::path& path);

// Validates again, refuses repeats and oversize (InvalidStore), then replaces the
// file in one step (Storage on any file-system failure; the old file stays).
util::Result<void, HostKeyError> save_known_hosts(const std::filesystem::path& path,
                                                  const std::vector<KnownHost>& hosts);

}  // namespace ssh::known_hosts
