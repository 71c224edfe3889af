/*
 * Builds validated host-key entries and compares a presented key with the trusted list.
 * `KnownHost::make` normalises the host, checks port, algorithm name and key size, and stores a
 * SHA-256 fingerprint alongside the key bytes. `check_host_key` validates the presented key the
 * same way, then lets the first stored entry with the same host and port decide whether the key is
 * known, changed or unknown.
 */
#include "ssh/known_hosts/known_host.hpp"

#include <openssl/sha.h>

#include <optional>

#include "ssh/known_hosts/host_name.hpp"

namespace ssh::known_hosts {
namespace {

constexpr std::size_t kMaxAlgorithmBytes = 128;
constexpr std::size_t kMaxKeyBytes = 65536;

bool valid_algorithm(std::string_view a) {
  if (a.empty() || a.size() > kMaxAlgorithmBytes) return false;
  for (unsigned char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string fingerprint_sha256(const KeyBlob& blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  // A 32-byte digest becomes 43 unpadded Base64 characters, which with the 7-character "SHA256:"
  // prefix makes 50.
  return "SHA256:" + base64_encode(digest, sizeof digest, /*pad=*/false);
}

util::Result<KnownHost, HostKeyError> KnownHost::make(std::string_view host, std::uint16_t port,
                                                      std::string_view algorithm, KeyBlob key_blob) {
  auto normalized = normalize_host(host);
  // Host errors pass through unchanged.
  if (!normalized) return util::err(std::move(normalized).error());
  if (port == 0) return util::err(host_error(HostKeyError::Kind::InvalidPort));
  if (!valid_algorithm(algorithm)) return util::err(host_error(HostKeyError::Kind::InvalidAlgorithm));
  if (key_blob.empty() || key_blob.size() > kMaxKeyBytes) return util::err(host_error(HostKeyError::Kind::InvalidKey));
  KnownHost k;
  k.host_ = std::move(*normalized);
  k.port_ = port;
  k.algorithm_ = std::string(algorithm);
  // The fingerprint is taken before the blob is moved into the entry.
  k.fingerprint_sha256_ = known_hosts::fingerprint_sha256(key_blob);
  k.key_blob_ = std::move(key_blob);
  return k;
}

util::Result<HostKeyCheck, HostKeyError> check_host_key(const std::vector<KnownHost>& stored, std::string_view host,
                                                        std::uint16_t port, std::string_view algorithm,
                                                        KeyBlob key_blob) {
  auto presented = KnownHost::make(host, port, algorithm, std::move(key_blob));
  if (!presented) return util::err(std::move(presented).error());
  for (const auto& entry : stored) {
    // Entries for another host or port are skipped.
    if (entry.identity() != presented->identity()) continue;
    if (entry.algorithm() == presented->algorithm() && entry.key_blob() == presented->key_blob()) {
      return HostKeyCheck{HostKeyKnown{}};
    }
    // A matching identity whose algorithm or bytes differ counts as changed; later entries with
    // the same identity are never looked at.
    return HostKeyCheck{HostKeyChanged{entry.algorithm(), presented->algorithm(), entry.fingerprint_sha256(),
                                       presented->fingerprint_sha256()}};
  }
  // No stored entry had this host and port.
  return HostKeyCheck{HostKeyUnknown{presented->fingerprint_sha256()}};
}

}  // namespace ssh::known_hosts
