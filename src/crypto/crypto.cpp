#include "crypto/crypto.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>

#include "crash/panic.hpp"
#include "util/random.hpp"

namespace crypto {
namespace {

constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kDerivedBytes = 64;

void require_sodium() {
  // sodium_init is idempotent and thread-safe; it only fails without a random source.
  if (sodium_init() < 0) crash::panic("libsodium failed to initialise");
}

// Scrubs a buffer when the scope ends, whichever way it ends.
template <std::size_t N>
struct Scrubbed {
  std::array<std::uint8_t, N> bytes{};
  ~Scrubbed() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

RecordKey::~RecordKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

util::Result<DerivedKeys> derive_keys(std::string_view password, std::span<const std::uint8_t> salt) {
  require_sodium();
  if (salt.size() < kMinSaltBytes) {
    return util::err("account salt too short: " + std::to_string(salt.size()) + " bytes, at least " +
                     std::to_string(kMinSaltBytes) + " needed");
  }
  Scrubbed<kDerivedBytes> out;
  // libargon2 rather than crypto_pwhash: libsodium takes only 16-byte salts, and the
  // server may hand back any salt from 8 bytes up.
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             out.bytes.data(), out.bytes.size());
  if (rc != ARGON2_OK) return util::err(std::string("key derivation failed: ") + argon2_error_message(rc));
  DerivedKeys keys;
  keys.login_proof = util::to_hex(out.bytes.data(), kKeyBytes);
  std::array<std::uint8_t, kKeyBytes> key{};
  std::copy(out.bytes.begin() + kKeyBytes, out.bytes.end(), key.begin());
  keys.record_key = RecordKey(key);
  sodium_memzero(key.data(), key.size());
  return keys;
}

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plaintext, const RecordKey& key) {
  require_sodium();
  std::vector<std::uint8_t> blob(kNonceBytes + plaintext.size() + kTagBytes);
  util::random_bytes(blob.data(), kNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kNonceBytes, &written, plaintext.data(), plaintext.size(),
                                             nullptr, 0, nullptr, blob.data(), key.bytes().data());
  return blob;
}

util::Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> blob, const RecordKey& key) {
  require_sodium();
  if (blob.size() < kNonceBytes) return util::err("short blob");
  if (blob.size() < kNonceBytes + kTagBytes) return util::err("decrypt failed");
  const std::size_t sealed = blob.size() - kNonceBytes;
  std::vector<std::uint8_t> plain(sealed - kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, blob.data() + kNonceBytes, sealed,
                                                 nullptr, 0, blob.data(), key.bytes().data()) != 0) {
    return util::err("decrypt failed");
  }
  return plain;
}

}  // namespace crypto
