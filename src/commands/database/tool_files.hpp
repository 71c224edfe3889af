#pragma once
// The Database tool's own files in the folder "database" of the data directory:
// "connections.json", "tabs.json", "hidden.json" and "history.json". The interface owns
// their contents and hands each over whole; a save checks the outer shape, the entry
// count, a few connection fields and the size of the stored form (at most 5 MiB), then
// replaces the file in one step. A refused save writes nothing and creates no folder.
// Loading checks nothing: a missing file is null, a damaged one names the file.
//
// Passwords of saved connections live in the system keychain, service
// "com.kavovelto.database", account = the connection id.
//
// Blocking file and keychain I/O; no lock of our own (of two saves of one file the
// later replacement wins).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/keychain.hpp"
#include "platform/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr const char* kDatabasePasswordService = "com.kavovelto.database";
inline constexpr std::size_t kMaxDatabaseFileBytes = 5'242'880;  // 5 MiB
inline constexpr std::size_t kMaxDatabaseConnections = 200;
inline constexpr std::size_t kMaxDatabaseTabs = 1000;
inline constexpr std::size_t kMaxHiddenTables = 1000;
inline constexpr std::size_t kMaxHiddenTableChars = 256;
inline constexpr std::size_t kMaxDatabaseHistory = 500;
inline constexpr std::size_t kMaxSslPathBytes = 1024;

enum class DatabaseFile { kConnections, kTabs, kHidden, kHistory };

// The folder, created with all missing parents on every call.
util::Result<std::filesystem::path> database_dir(const platform::Shell& shell);

// The stored value, or null when the file was never saved.
util::Result<util::Json> load_database_file(const platform::Shell& shell, DatabaseFile file);

// Checks `value` by the file's rules and replaces the file with its stored form.
util::Status save_database_file(const platform::Shell& shell, DatabaseFile file, const util::Json& value);

// The checks of a save alone (shape, counts, fields), without the size limit.
util::Status check_database_file(DatabaseFile file, const util::SortedJson& value);

util::Result<std::optional<std::string>> get_database_password(platform::Keychain& keychain,
                                                               const std::string& connection_id);
util::Status set_database_password(platform::Keychain& keychain, const std::string& connection_id,
                                   const std::string& password);
util::Status delete_database_password(platform::Keychain& keychain, const std::string& connection_id);

}  // namespace commands
