#pragma once
// An in-process Keychain for tests of code that keeps secrets (SSH
// credentials, database passwords, API secrets) where running a Secret Service
// daemon would add nothing. It follows the same contract as the real store and
// can be told to fail, so callers' error paths can be tested too.
//
// Thread-safe.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.hpp"

namespace platform {

class MemoryKeychain final : public Keychain {
 public:
  enum class Op { Read, Write, Remove, Exists };

  util::Result<std::optional<std::string>, KeychainError> read(std::string_view service,
                                                               std::string_view account) override;
  util::Result<void, KeychainError> write(std::string_view service, std::string_view account,
                                          std::string_view secret) override;
  util::Result<void, KeychainError> remove(std::string_view service, std::string_view account) override;
  util::Result<bool, KeychainError> exists(std::string_view service, std::string_view account) override;

  // From now on, `op` (every operation when nullopt) fails with `kind` and
  // changes nothing, until clear_failure(). A later call replaces the earlier.
  void set_failure(KeychainError::Kind kind, std::optional<Op> op = std::nullopt);
  void clear_failure();

  // How many secrets read() handed out, so tests can check that a caller
  // asked exists() instead of reading the secret.
  std::size_t secret_reads() const;
  std::size_t item_count() const;

 private:
  std::optional<KeychainError> failure_for(Op op) const;  // REQUIRES: mu_ held.

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;  // Guarded by mu_.
  std::optional<KeychainError::Kind> failure_;                        // Guarded by mu_.
  std::optional<Op> failing_op_;                                      // Guarded by mu_.
  std::size_t secret_reads_ = 0;                                      // Guarded by mu_.
};

}  // namespace platform
