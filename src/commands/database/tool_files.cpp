/*
 * Loads, checks and saves the Database tool's four JSON files, and passes connection passwords to
 * the keychain. Each file kind maps through rules_of to its file name and two error prefixes. A
 * save sorts the value, runs check_database_file on that sorted copy, builds the stored text under
 * the byte limit, and only then resolves the folder and writes atomically. The check helpers
 * return the first problem they meet, so a value with several problems reports one. Loading passes
 * the file's damaged prefix to load_stored_document and checks no shape.
 */
#include "commands/database/tool_files.hpp"

#include <algorithm>
#include <array>

#include "commands/atomic_write.hpp"
#include "commands/credential_key.hpp"
#include "commands/stored_document.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;
using util::SortedJson;

// The strings rules_of gives each file: its name inside the database folder, and the prefixes for
// a damaged load and an oversized save.
struct FileRules {
  const char* name;
  const char* damaged;    // load: followed by the parser's text
  const char* too_large;  // save: the stored form is over kMaxDatabaseFileBytes
};

// Maps each file kind to its strings; the trailing return is reached only for a value outside the
// four enumerators, which then gets the connections rules.
FileRules rules_of(DatabaseFile file) {
  switch (file) {
    case DatabaseFile::kConnections:
      return {"connections.json", "数据库连接文件已损坏：", "数据库连接文件超过 5 MiB，无法保存"};
    case DatabaseFile::kTabs:
      return {"tabs.json", "数据库标签文件已损坏：", "数据库标签超过 5 MiB，无法保存"};
    case DatabaseFile::kHidden:
      return {"hidden.json", "数据库隐藏表清单文件已损坏：", "数据库隐藏表清单超过 5 MiB，无法保存"};
    case DatabaseFile::kHistory:
      return {"history.json", "数据库查询历史文件已损坏：", "数据库查询历史超过 5 MiB，无法保存"};
  }
  return rules_of(DatabaseFile::kConnections);
}

// The only color tags a connection may carry; matching is exact and case-sensitive, so "Red" is
// refused.
constexpr std::array<std::string_view, 7> kColors = {"red", "orange", "yellow", "green", "blue", "purple", "pink"};
// Both bounds of connect_timeout_ms are inclusive: 1000 and 120000 pass, 999 and 120001 fail.
constexpr std::uint64_t kMinTimeoutMs = 1000;
constexpr std::uint64_t kMaxTimeoutMs = 120000;

// Unicode scalar values of a string that came out of the JSON reader (valid UTF-8).
std::size_t char_count(const std::string& s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each character counts
  // once by its lead byte: "é" is 0xC3 0xA9 and counts as 1.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A null ssl counts as absent. Only the listed keys are checked and any other key passes
// untouched; the path limit is measured in bytes by size().
util::Status check_ssl(const SortedJson& ssl) {
  if (ssl.is_null()) return {};
  if (!ssl.is_object()) return util::err("数据库连接的 ssl 必须是对象");
  for (const char* flag : {"enabled", "reject_unauthorized"}) {
    auto it = ssl.find(flag);
    if (it != ssl.end() && !it->is_boolean())
      return util::err(std::string("数据库连接的 ssl.") + flag + " 必须是布尔值");
  }
  for (const char* key : {"ca_path", "cert_path", "key_path"}) {
    auto it = ssl.find(key);
    if (it == ssl.end()) continue;
    if (!it->is_string()) return util::err(std::string("数据库连接的 ssl.") + key + " 必须是字符串");
    if (it->get_ref<const std::string&>().size() > kMaxSslPathBytes) {
      return util::err(std::string("数据库连接的 ssl.") + key + " 超过 " + std::to_string(kMaxSslPathBytes) +
                       " 个字符");
    }
  }
  return {};
}

// An entry that is not an object passes unchecked. A missing field is allowed, and each present
// field is checked in turn.
util::Status check_connection(const SortedJson& entry) {
  if (!entry.is_object()) return {};
  if (auto it = entry.find("connect_timeout_ms"); it != entry.end()) {
    // A JSON integer only: 1500.5 and 1000.0 are floats to the reader.
    const bool fits = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
    // The fits test comes first, so get<uint64_t>() is only used on a non-negative integer; -5 is
    // an integer but fails fits.
    if (!fits || it->get<std::uint64_t>() < kMinTimeoutMs || it->get<std::uint64_t>() > kMaxTimeoutMs) {
      return util::err("数据库连接的 connect_timeout_ms 必须是 " + std::to_string(kMinTimeoutMs) + "–" +
                       std::to_string(kMaxTimeoutMs) + " 之间的整数");
    }
  }
  if (auto it = entry.find("color"); it != entry.end()) {
    if (!it->is_string() ||
        std::find(kColors.begin(), kColors.end(), it->get_ref<const std::string&>()) == kColors.end()) {
      return util::err("数据库连接的 color 不是已知的颜色标签");
    }
  }
  // ssl is checked last, so its result can be returned directly.
  if (auto it = entry.find("ssl"); it != entry.end()) return check_ssl(*it);
  return {};
}

// The payload must be an object holding a connections array. The count is checked before any
// entry, so 201 valid entries are still refused.
util::Status check_connections(const SortedJson& payload) {
  auto list = payload.is_object() ? payload.find("connections") : payload.end();
  if (!payload.is_object() || list == payload.end() || !list->is_array()) {
    return util::err("数据库连接文件格式无效");
  }
  if (list->size() > kMaxDatabaseConnections) {
    return util::err("数据库连接超过 " + std::to_string(kMaxDatabaseConnections) + " 个，无法保存");
  }
  for (const auto& entry : *list) {
    if (auto ok = check_connection(entry); !ok) return ok;
  }
  return {};
}

// Shared by tabs and history: only the outer array and its length are checked; the entries are
// not.
util::Status check_list(const SortedJson& value, std::size_t limit, const char* not_a_list, const char* noun) {
  if (!value.is_array()) return util::err(not_a_list);
  if (value.size() > limit) return util::err(std::string(noun) + "超过 " + std::to_string(limit) + " 条，无法保存");
  return {};
}

// {connection id: {database: [table, ...]}}. The walk is in key order (the sorted
// copy's order), so the first problem found is the same whatever order the keys came in.
util::Status check_hidden(const SortedJson& value) {
  constexpr const char* kShape = "数据库隐藏表清单格式无效";
  if (!value.is_object()) return util::err(kShape);
  // Counts table names across every connection and database, so the limit applies to the total:
  // 600 names in one database plus 500 in another make 1100 and fail.
  std::size_t names = 0;
  for (const auto& inner : value) {
    if (!inner.is_object()) return util::err(kShape);
    for (const auto& list : inner) {
      if (!list.is_array()) return util::err(kShape);
      for (const auto& name : list) {
        if (!name.is_string()) return util::err(kShape);
        // Length in scalar values via char_count, so a 256-character name of three-byte characters
        // passes although it is 768 bytes.
        if (char_count(name.get_ref<const std::string&>()) > kMaxHiddenTableChars) {
          return util::err("数据库隐藏表清单里的表名超过 " + std::to_string(kMaxHiddenTableChars) +
                           " 个字符，无法保存");
        }
        ++names;
      }
    }
  }
  // The total is checked after the full walk, so a bad shape or an overlong name anywhere is
  // reported before an excess count.
  if (names > kMaxHiddenTables) {
    return util::err("数据库隐藏表清单超过 " + std::to_string(kMaxHiddenTables) + " 条，无法保存");
  }
  return {};
}

}  // namespace

util::Result<fs::path> database_dir(const platform::Shell& shell) {
  auto dir = shell.app_local_data_dir();
  if (!dir) return util::err(dir.error());
  return tool_folder(*dir, "database");
}

util::Result<util::Json> load_database_file(const platform::Shell& shell, DatabaseFile file) {
  auto dir = database_dir(shell);
  if (!dir) return util::err(std::move(dir).error());
  const FileRules rules = rules_of(file);
  // Whatever parses is returned as it is, so a hand-edited file can hold shapes that a save would
  // refuse.
  return load_stored_document(*dir / rules.name, rules.damaged);
}

// Gives the same first failure a save would, without touching the disk or applying the size limit.
util::Status check_database_file(DatabaseFile file, const SortedJson& value) {
  switch (file) {
    case DatabaseFile::kConnections:
      return check_connections(value);
    case DatabaseFile::kTabs:
      return check_list(value, kMaxDatabaseTabs, "数据库标签格式无效", "数据库标签");
    case DatabaseFile::kHidden:
      return check_hidden(value);
    case DatabaseFile::kHistory:
      return check_list(value, kMaxDatabaseHistory, "数据库查询历史格式无效", "数据库查询历史");
  }
  return {};
}

util::Status save_database_file(const platform::Shell& shell, DatabaseFile file, const util::Json& value) {
  // The checks run on the sorted copy and that same copy is stored, so the key order of the
  // written file does not depend on the caller's order.
  const SortedJson document = util::sorted(value);
  if (auto ok = check_database_file(file, document); !ok) return ok;
  const FileRules rules = rules_of(file);
  auto text = stored_document_text(document, kMaxDatabaseFileBytes, rules.too_large);
  if (!text) return util::err(std::move(text).error());
  // The folder is resolved only after every check and the size limit have passed, since
  // database_dir creates it; a refused save therefore leaves no folder behind.
  auto dir = database_dir(shell);
  if (!dir) return util::err(std::move(dir).error());
  return atomic_write(*dir / rules.name, *text);
}

// All three password calls use the connection id as the account under one fixed service; the id is
// not checked here.
util::Result<std::optional<std::string>> get_database_password(platform::Keychain& keychain,
                                                               const std::string& connection_id) {
  return read_tool_secret(keychain, kDatabasePasswordService, connection_id);
}

util::Status set_database_password(platform::Keychain& keychain, const std::string& connection_id,
                                   const std::string& password) {
  return write_tool_secret(keychain, kDatabasePasswordService, connection_id, password);
}

util::Status delete_database_password(platform::Keychain& keychain, const std::string& connection_id) {
  return delete_tool_secret(keychain, kDatabasePasswordService, connection_id);
}

}  // namespace commands
