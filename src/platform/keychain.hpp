#pragma once
// The one secret store of the system: generic-password items, each named by a
// {service, account} pair ("com.kavovelto.ssh" / "<uuid>:password", ...).
// Secrets are opaque bytes, usually UTF-8 text; the empty secret is a valid
// value. Every call blocks the calling thread until the store answers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace platform {

struct KeychainError {
  enum class Kind {
    // The store cannot be reached at all: no session bus, no Secret Service,
    // or a locked keyring that could not be unlocked. Callers may retry
    // later or go on without the store.
    Unavailable,
    // The store answered and refused this item or this caller.
    Denied,
    // Any other failure of the store.
    Other,
  };
  Kind kind = Kind::Other;
  // Short English text for logs and for user-facing "...: {}" messages.
  // Never contains a secret.
  std::string message;
};

const char* to_string(KeychainError::Kind kind);

// Checks the naming rule of every operation below (non-empty UTF-8 without
// NUL bytes); implementations call it before they touch their store.
util::Result<void, KeychainError> check_item_name(std::string_view service, std::string_view account);

// Implementations are thread-safe: any thread may call any operation.
// REQUIRES for every operation: service and account are non-empty UTF-8;
// otherwise the call fails with Kind::Other and touches nothing.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The stored secret, or nullopt when no such item exists (not an error).
  virtual util::Result<std::optional<std::string>, KeychainError> read(std::string_view service,
                                                                       std::string_view account) = 0;

  // Creates the item, or replaces the secret of the existing one. A failed
  // write leaves an earlier item as it was.
  virtual util::Result<void, KeychainError> write(std::string_view service, std::string_view account,
                                                  std::string_view secret) = 0;

  // Deletes the item; a missing item counts as success.
  virtual util::Result<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;

  // Whether the item exists. Looks at attributes only: the secret is never
  // loaded or decrypted, and a locked keyring is not unlocked for this.
  virtual util::Result<bool, KeychainError> exists(std::string_view service, std::string_view account) = 0;
};

// The store the application uses: the desktop's Secret Service. The object
// has no state of its own; the returned pointer may be shared freely.
std::shared_ptr<Keychain> make_default_keychain();

}  // namespace platform
