#pragma once
// The rules of a saved profile and the two list changes the commands make. Every
// failure is the user-facing message of the first rule that fails.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ssh/config/connection.hpp"
#include "util/result.hpp"

namespace ssh::config {

inline constexpr std::size_t kMaxConnections = 200;

// 1..max bytes, not changed by trimming Unicode white space, no control character
// (U+0000..U+001F, U+007F..U+009F). REQUIRES: valid UTF-8.
bool valid_text(std::string_view text, std::size_t max);

// Checks one profile in the fixed rule order; an empty or all-space name becomes
// "username@host" first (the profile keeps it).
util::Status validate_connection(SshConnection& connection);

// Count (at most 200), every profile in order, then unique ids.
util::Status validate_connections(std::vector<SshConnection>& connections);

// The new list and the profile as stored. `credential_saved` is never taken from the
// caller: it is kept from the stored profile with the same id and auth, else false.
util::Result<std::pair<std::vector<SshConnection>, SshConnection>> upsert_connection(
    const std::vector<SshConnection>& current, SshConnection connection);

// A copy under a new id with no stored credential and no last use.
SshConnection duplicate_connection(const SshConnection& connection);

}  // namespace ssh::config
