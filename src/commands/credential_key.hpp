#pragma once
// The one rule for the account names under which the database and API tools keep
// their secrets in the system's credential store, and the secret operations of those
// tools' commands.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::size_t kMaxCredentialKeyBytes = 200;

// Accepts 1 to 200 bytes, each an ASCII letter, an ASCII digit, "-", "_" or ":";
// anything else answers "无效的凭据标识". No side effect: callers check first and must
// not touch the credential store when it fails.
util::Status validate_credential_key(std::string_view key);

// The secret stored under {service, key}, or nullopt when there is none. The key is
// checked first (nothing touches the store when it fails). Errors: "无效的凭据标识",
// "无法访问系统凭据存储：{}" when the store cannot be reached, "无法读取受保护凭据：{}".
// Blocks until the store answers.
util::Result<std::optional<std::string>> read_tool_secret(platform::Keychain& keychain, std::string_view service,
                                                          std::string_view key);
// Creates the item or replaces its secret (the empty secret included). Errors as above,
// with "无法保存受保护凭据：{}".
util::Status write_tool_secret(platform::Keychain& keychain, std::string_view service, std::string_view key,
                               std::string_view secret);
// Removes the item; a missing item is success. Errors as above, with "无法删除受保护凭据：{}".
util::Status delete_tool_secret(platform::Keychain& keychain, std::string_view service, std::string_view key);

}  // namespace commands
