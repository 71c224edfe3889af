#pragma once
// Server certificates for intercepted hosts, signed by the local CA. Every leaf shares
// one P-256 key made when the issuer is; the newest kLeafCacheSize are kept.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mitm/openssl_handles.hpp"
#include "util/result.hpp"

namespace mitm {

inline constexpr std::size_t kLeafCacheSize = 1000;

// A host name a leaf may carry: an IP address literal, or a DNS name of letters, digits,
// "-" and "_" in dot-separated labels of 1 to 63 characters (253 at most in all). Any
// other text (an SNI of "a.example,DNS:b.example", spaces, control bytes) gets no
// certificate.
bool valid_leaf_host(const std::string& host);

class LeafIssuer {
 public:
  // Errors: "无法读取 HTTPS 解密 CA 私钥：…" / "无法读取 HTTPS 解密 CA 证书：…".
  static util::Result<std::shared_ptr<LeafIssuer>> from_pem(const std::string& key_pem, const std::string& cert_pem);

  // The certificate for `host` (a DNS name or an IP address literal), made on first use.
  // Null when the host is not valid_leaf_host or signing failed. Thread-safe.
  std::shared_ptr<X509> certificate_for(const std::string& host);
  EVP_PKEY* leaf_key() const { return leaf_key_.get(); }
  std::size_t cached() const;

 private:
  LeafIssuer(PKey ca_key, Cert ca_cert, PKey leaf_key);
  std::shared_ptr<X509> issue(const std::string& host) const;

  PKey ca_key_;
  Cert ca_cert_;
  PKey leaf_key_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // Guarded by mu_. Most recently used first.
  std::map<std::string, std::pair<std::shared_ptr<X509>, std::list<std::string>::iterator>> cache_;  // Guarded by mu_.
};

}  // namespace mitm
