#pragma once
// The local certificate authority of the decrypting capture: an ECDSA P-256 key and a
// self-signed certificate, kept in the data directory and reused by every capture and
// export. The key file is owner-only.

#include <filesystem>
#include <string>
#include <string_view>

#include "mitm/openssl_handles.hpp"
#include "util/result.hpp"

namespace mitm {

inline constexpr std::string_view kCaKeyFile = "network-capture-ca.key";
inline constexpr std::string_view kCaCertFile = "network-capture-ca.crt";
inline constexpr std::string_view kCaCommonName = "Kavo Velto Network Capture CA";

struct CaFiles {
  std::filesystem::path cert_path;
  std::string key_pem;
  std::string cert_pem;
};

// Creates `dir` when missing, and the CA when either file is missing or when both parse
// but the key does not belong to the certificate; answers the certificate's path and
// both texts. A file that does not parse at all is left for the engine to report.
// Takes no lock: the application's callers go through commands::load_capture_ca, which
// serialises them.
util::Result<CaFiles> ensure_ca(const std::filesystem::path& dir);

// The CA certificate for `key`: common name only, CA without a path limit, certificate
// signing and digital signature, valid from 1975-01-01 to 4096-01-01 UTC.
util::Result<Cert> make_ca_cert(EVP_PKEY* key);

}  // namespace mitm
