#pragma once
// What makes downloaded bytes trustworthy and usable: the Ed25519 signature over the
// archive exactly as served, and the gzip layer around the new executable.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace updater {

// Checks `signature_b64` (Base64 of the 64-byte detached signature) over `archive`
// with `public_key_b64` (Base64 of the 32-byte public key). Every failure, including
// malformed Base64, is a refusal.
util::Status verify_signature(std::string_view archive, std::string_view signature_b64,
                              std::string_view public_key_b64);

// Inflates a gzip stream (one member) to at most `max_size` bytes; a truncated stream,
// trailing bytes or a larger result is refused.
util::Result<std::string> gunzip(std::string_view archive, std::size_t max_size);

}  // namespace updater
