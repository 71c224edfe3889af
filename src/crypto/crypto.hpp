#pragma once
// Records leave the machine only sealed. The record key and the login proof both come
// from the user's password (Argon2id); the server sees the proof, never the key.
//
// Sealed blob: nonce (24 bytes) | XChaCha20-Poly1305 ciphertext | tag (16 bytes), no
// associated data. All functions are pure (plus the random source) and thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace crypto {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
// Argon2id refuses shorter salts.
inline constexpr std::size_t kMinSaltBytes = 8;

// The 32-byte record key. Every copy overwrites its bytes with zeros when it is
// dropped, so the key lives only as long as someone holds it.
class RecordKey {
 public:
  RecordKey() = default;
  explicit RecordKey(const std::array<std::uint8_t, kKeyBytes>& bytes) : bytes_(bytes) {}
  RecordKey(const RecordKey&) = default;
  RecordKey& operator=(const RecordKey&) = default;
  ~RecordKey();

  const std::array<std::uint8_t, kKeyBytes>& bytes() const { return bytes_; }
  friend bool operator==(const RecordKey&, const RecordKey&) = default;

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

struct DerivedKeys {
  std::string login_proof;  // 64 lower-case hex digits, sent as `auth_key`
  RecordKey record_key;     // never leaves the process
};

// Argon2id (v0x13, 19456 KiB, 2 passes, 1 lane, 64 bytes) over the password's bytes as
// given: bytes 0..31 are the login proof, 32..63 the record key. Fails only for a salt
// shorter than kMinSaltBytes or when the working memory cannot be had.
// Takes tens of milliseconds and 19 MiB: call it from the blocking pool.
util::Result<DerivedKeys> derive_keys(std::string_view password, std::span<const std::uint8_t> salt);

// Seals with a fresh random nonce; the blob is plaintext.size() + 40 bytes.
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plaintext, const RecordKey& key);

// Opens a blob: "short blob" under 24 bytes, "decrypt failed" when there is no room for
// a tag or the blob does not authenticate under the key (no plaintext comes out then).
util::Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> blob, const RecordKey& key);

// decrypt for a blob held in two parts, its nonce and the rest (ciphertext then tag),
// opened straight into a text's storage (the bytes as they are; nothing checks they are
// UTF-8), so that a big record is not copied on its way to the store. Fails as decrypt.
util::Result<std::string> decrypt_to_text(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                                          const RecordKey& key);

}  // namespace crypto
