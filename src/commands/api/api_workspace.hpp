#pragma once
// The API tool's stored workspace (one JSON document the interface composes, kept in
// "api-client/workspace.json" under the data directory) and its secrets (system
// credential store, service "com.kavovelto.api-client"). Keys and values are opaque.
// Everything here blocks the calling thread; no lock of our own is taken.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/keychain.hpp"
#include "platform/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::size_t kMaxApiWorkspaceBytes = 5'242'880;  // 5 MiB
inline constexpr const char* kApiSecretService = "com.kavovelto.api-client";

// The workspace file's path; creates the folder "api-client" on the way.
util::Result<std::filesystem::path> api_workspace_path(const platform::Shell& shell);

// The stored value, or null when there is no file.
util::Result<util::Json> load_api_workspace(const platform::Shell& shell);
// Writes the value pretty-printed (two spaces, sorted keys, no final newline), in one
// step; refuses more than 5 MiB and then leaves the old file alone.
util::Status save_api_workspace(const platform::Shell& shell, const util::Json& workspace);

util::Status set_api_secret(platform::Keychain& keychain, const std::string& key, const std::string& value);
util::Result<std::optional<std::string>> get_api_secret(platform::Keychain& keychain, const std::string& key);
util::Status delete_api_secret(platform::Keychain& keychain, const std::string& key);

}  // namespace commands
