#pragma once
// "connections.json": the saved profiles, re-read by every command and replaced
// whole by every change. No cache; callers hold the config gate around each
// load-change-save sequence. Pretty JSON (two-space indent, no trailing newline),
// at most 2 MiB both ways, version 1.

#include <filesystem>
#include <string_view>
#include <vector>

#include "ssh/config/connection.hpp"
#include "util/result.hpp"

namespace ssh::config {

inline constexpr std::size_t kMaxConnectionsFileBytes = 2 * 1024 * 1024;

// The validated profiles in file order (names defaulted); a missing file is empty.
util::Result<std::vector<SshConnection>> load_connections(const std::filesystem::path& path);
util::Result<std::vector<SshConnection>> parse_connections(std::string_view bytes);

// Validates a copy, encodes it and replaces the file in one step (creating its
// folders); a failure leaves the old file as it was.
util::Status save_connections(const std::filesystem::path& path, const std::vector<SshConnection>& connections);

// The exact bytes `save_connections` writes for an already validated list.
util::Result<std::string> encode_connections(const std::vector<SshConnection>& connections);

}  // namespace ssh::config
