#include "commands/credential_key.hpp"

namespace commands {

namespace {

// Spelled out rather than std::isalnum, whose answer depends on the locale.
bool allowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

}  // namespace

util::Status validate_credential_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxCredentialKeyBytes) return util::err("无效的凭据标识");
  for (unsigned char c : key) {
    if (!allowed(c)) return util::err("无效的凭据标识");
  }
  return {};
}

}  // namespace commands

namespace commands {
namespace {

// The store could not be reached at all; every other failure names the operation.
std::string store_error(const platform::KeychainError& e, std::string_view operation_text) {
  if (e.kind == platform::KeychainError::Kind::Unavailable) return "无法访问系统凭据存储：" + e.message;
  return std::string(operation_text) + e.message;
}

}  // namespace

util::Result<std::optional<std::string>> read_tool_secret(platform::Keychain& keychain, std::string_view service,
                                                          std::string_view key) {
  if (auto ok = validate_credential_key(key); !ok) return util::err(ok.error());
  auto read = keychain.read(service, key);
  if (!read) return util::err(store_error(read.error(), "无法读取受保护凭据："));
  return std::move(*read);
}

util::Status write_tool_secret(platform::Keychain& keychain, std::string_view service, std::string_view key,
                               std::string_view secret) {
  if (auto ok = validate_credential_key(key); !ok) return ok;
  auto written = keychain.write(service, key, secret);
  if (!written) return util::err(store_error(written.error(), "无法保存受保护凭据："));
  return {};
}

util::Status delete_tool_secret(platform::Keychain& keychain, std::string_view service, std::string_view key) {
  if (auto ok = validate_credential_key(key); !ok) return ok;
  auto removed = keychain.remove(service, key);
  if (!removed) return util::err(store_error(removed.error(), "无法删除受保护凭据："));
  return {};
}

}  // namespace commands
