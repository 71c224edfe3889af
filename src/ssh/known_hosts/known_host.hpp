#pragma once
// One trusted (or presented) server host key, validated, and its comparison with the
// stored list. Trust is per (normalised host, port): a key is known only when both
// its algorithm name and its bytes equal the stored ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ssh/known_hosts/host_key_error.hpp"
#include "util/base64.hpp"
#include "util/result.hpp"

namespace ssh::known_hosts {

using KeyBlob = std::vector<std::uint8_t>;

// The uniqueness key of the trust file and of the per-host decision gates.
struct HostIdentity {
  std::string host;  // normalised
  std::uint16_t port = 0;
  friend bool operator==(const HostIdentity&, const HostIdentity&) = default;
  friend auto operator<=>(const HostIdentity&, const HostIdentity&) = default;
};

class KnownHost {
 public:
  // Validates in this order: host (InvalidHost), port 0 (InvalidPort), algorithm of
  // 1..128 bytes of [A-Za-z0-9+-.@_] (InvalidAlgorithm), blob of 1..65536 bytes
  // (InvalidKey).
  static util::Result<KnownHost, HostKeyError> make(std::string_view host, std::uint16_t port,
                                                    std::string_view algorithm, KeyBlob key_blob);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& algorithm() const { return algorithm_; }
  const KeyBlob& key_blob() const { return key_blob_; }
  // "SHA256:" + unpadded standard Base64 of the blob's SHA-256 (50 characters).
  const std::string& fingerprint_sha256() const { return fingerprint_sha256_; }
  HostIdentity identity() const { return {host_, port_}; }

 private:
  KnownHost() = default;
  std::string host_;
  std::string algorithm_;
  KeyBlob key_blob_;
  std::string fingerprint_sha256_;
  std::uint16_t port_ = 0;
};

std::string fingerprint_sha256(const KeyBlob& blob);

struct HostKeyKnown {};
struct HostKeyUnknown {
  std::string fingerprint_sha256;
};
struct HostKeyChanged {
  std::string stored_algorithm;
  std::string presented_algorithm;
  std::string stored_fingerprint_sha256;
  std::string presented_fingerprint_sha256;
};
using HostKeyCheck = std::variant<HostKeyKnown, HostKeyUnknown, HostKeyChanged>;

// The first stored entry with the presented identity decides; the presented key is
// validated first and its error returned as is.
util::Result<HostKeyCheck, HostKeyError> check_host_key(const std::vector<KnownHost>& stored, std::string_view host,
                                                        std::uint16_t port, std::string_view algorithm,
                                                        KeyBlob key_blob);

// Host keys travel as standard Base64 (strict inverse: canonical spelling only).
using util::base64_decode;
using util::base64_encode;

}  // namespace ssh::known_hosts
