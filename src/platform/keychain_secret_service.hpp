#pragma once
// Keychain over the freedesktop Secret Service (gnome-keyring, KeePassXC, ...)
// through libsecret. Items live in the default collection, carry the schema
// "com.kavovelto.Secret" with the attributes "service" and "account", and are
// labelled after both so that a keyring browser shows whose they are.
//
// Thread-safe. Calls are serialised process-wide because libsecret keeps one
// shared connection per process; a call that needs the user (an unlock
// prompt) holds up the others until it returns.
//
// Failures to reach the bus or the service, and a collection that stays
// locked, are Kind::Unavailable; the cached connection is then dropped so that
// a later call tries afresh (for example after the daemon was restarted).

#include "platform/keychain.hpp"

namespace platform {

class SecretServiceKeychain final : public Keychain {
 public:
  static constexpr const char* kSchemaName = "com.kavovelto.Secret";

  util::Result<std::optional<std::string>, KeychainError> read(std::string_view service,
                                                               std::string_view account) override;
  util::Result<void, KeychainError> write(std::string_view service, std::string_view account,
                                          std::string_view secret) override;
  util::Result<void, KeychainError> remove(std::string_view service, std::string_view account) override;
  util::Result<bool, KeychainError> exists(std::string_view service, std::string_view account) override;
};

}  // namespace platform
