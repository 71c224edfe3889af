#pragma once
// The one rule for the account names under which the database and API tools keep
// their secrets in the system's credential store.

#include <cstddef>
#include <string_view>

#include "util/result.hpp"

namespace commands {

inline constexpr std::size_t kMaxCredentialKeyBytes = 200;

// Accepts 1 to 200 bytes, each an ASCII letter, an ASCII digit, "-", "_" or ":";
// anything else answers "无效的凭据标识". No side effect: callers check first and must
// not touch the credential store when it fails.
util::Status validate_credential_key(std::string_view key);

}  // namespace commands
