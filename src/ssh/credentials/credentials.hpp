#pragma once
// The secrets of saved SSH profiles, kept in the system keychain under the service
// "com.kavovelto.ssh" and the account "<uuid>:password" or "<uuid>:private_key"
// (the id in canonical lower-case form whatever form the caller used). Only whether
// a secret exists is recorded in the profile.
//
// Every call blocks on the keychain; callers never hold a lock they share with
// others across one, except the config gate the profile commands hold on purpose.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.hpp"
#include "ssh/config/connection.hpp"
#include "ssh/credentials/secret.hpp"
#include "util/random.hpp"
#include "util/result.hpp"

namespace ssh::credentials {

inline constexpr std::string_view kService = "com.kavovelto.ssh";

struct CredentialError {
  enum class Kind { Unavailable, Missing, ReadFailed, SaveFailed, DeleteFailed };
  Kind kind;
  const char* code() const;  // "credential_unavailable", ...
  const char* text() const;  // "系统凭据存储不可用", ...
  friend bool operator==(const CredentialError&, const CredentialError&) = default;
};

std::string account_for(const util::Uuid& id, config::SshAuth kind);

// The keychain as the SSH tool sees it: items of one service, failures reduced to
// the five kinds (an unreachable store is always Unavailable; the store's own text
// never leaves). The keychain layer is the abstraction, so tests hand in its
// in-memory twin. Thread-safe as the keychain is.
class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<platform::Keychain> keychain) : keychain_(std::move(keychain)) {}

  util::Result<std::optional<Secret>, CredentialError> get(std::string_view account);
  util::Result<void, CredentialError> set(std::string_view account, std::string_view secret);
  util::Result<void, CredentialError> remove(std::string_view account);    // missing: success
  util::Result<bool, CredentialError> contains(std::string_view account);  // never reads the secret

 private:
  std::shared_ptr<platform::Keychain> keychain_;
};

// No stored item: Missing.
util::Result<Secret, CredentialError> read_credential(CredentialStore& store, const util::Uuid& id,
                                                      config::SshAuth kind);
util::Result<void, CredentialError> save_credential(CredentialStore& store, const util::Uuid& id, config::SshAuth kind,
                                                    std::string_view secret);
// The password item, then (only if that succeeded) the private-key item.
util::Result<void, CredentialError> clear_credentials(CredentialStore& store, const util::Uuid& id);

// The secret a session start authenticates with. A typed secret wins (stored first
// when `save` is set; a failed store wipes it and fails); otherwise a stored one when
// the profile says there is one; a password profile without either is Missing, a key
// profile gets the empty secret (the key is tried without a passphrase).
util::Result<Secret, CredentialError> resolve_for_connect(CredentialStore& store, const util::Uuid& id,
                                                          config::SshAuth kind, std::optional<Secret> temporary,
                                                          bool save, bool credential_saved);

}  // namespace ssh::credentials
