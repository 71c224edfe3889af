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
