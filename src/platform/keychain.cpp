#include "platform/keychain.hpp"

#include <glib.h>

namespace platform {

const char* to_string(KeychainError::Kind kind) {
  switch (kind) {
    case KeychainError::Kind::Unavailable:
      return "unavailable";
    case KeychainError::Kind::Denied:
      return "denied";
    case KeychainError::Kind::Other:
      return "other";
  }
  return "other";
}

util::Result<void, KeychainError> check_item_name(std::string_view service, std::string_view account) {
  // Attributes travel as D-Bus strings: GLib aborts on invalid UTF-8 there,
  // and a NUL byte would silently cut the name short and alias another item.
  auto valid = [](std::string_view s) { return !s.empty() && g_utf8_validate_len(s.data(), s.size(), nullptr); };
  if (!valid(service)) {
    return util::err(KeychainError{KeychainError::Kind::Other, "invalid keychain service name"});
  }
  if (!valid(account)) {
    return util::err(KeychainError{KeychainError::Kind::Other, "invalid keychain account name"});
  }
  return {};
}

}  // namespace platform
