/*
 * Issues and caches leaf certificates for intercepted hosts. certificate_for rejects hosts that
 * fail valid_leaf_host, then looks in a most-recently-used map guarded by mu_. On a miss it calls
 * issue outside the lock, which builds a version 3 certificate carrying a random serial, the host
 * as CN and alternative name, the CA as issuer and the shared leaf key, and signs it with the CA
 * key. The new entry goes to the front of order_, and the oldest entries go once there are more
 * than kLeafCacheSize.
 */
#include "mitm/leaf.hpp"

#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>

namespace mitm {

namespace {

bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The subject alternative name for `host`, built as an object: a name never passes
// through the configuration text syntax, where a "," would start another name.
bool add_alt_name(X509* cert, const std::string& host, bool is_address) {
  using Names = std::unique_ptr<GENERAL_NAMES, util::CFree<&GENERAL_NAMES_free>>;
  Names names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* name = GENERAL_NAME_new();
  // The name is not yet owned by the stack, so it is freed by hand.
  if (!names || !name) {
    GENERAL_NAME_free(name);
    return false;
  }
  // Once pushed, the stack owns the name, and freeing `names` on any later return frees it too.
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  if (is_address) {
    // a2i_IPADDRESS turns IPv4 or IPv6 text into its binary octets; on failure the empty name is
    // freed with the stack.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
    if (!address) return false;
    GENERAL_NAME_set0_value(name, GEN_IPADD, address);
  } else {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!text) return false;
    // The string belongs to the name before it is filled, so a failed set below leaks nothing.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (ASN1_STRING_set(text, host.data(), static_cast<int>(host.size())) != 1) return false;
  }
  // The stack is encoded into the extension, and `names` frees it on return either way.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

bool valid_leaf_host(const std::string& host) {
  // 253 characters is the longest DNS name in text form.
  if (host.empty() || host.size() > 253) return false;
  // Text with a zone suffix such as "fe80::1%eth0" skips the address parse and falls to the label
  // check, where '%' fails.
  if (host.find('%') == std::string::npos) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) return true;
  }
  std::string_view rest(host);
  // One trailing dot is allowed: "example.com." is checked as "example.com", and "." alone becomes
  // empty and is rejected.
  if (rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return false;
  for (;;) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // An empty label rejects "a..b" and a leading dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!dns_label_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

util::Result<std::shared_ptr<LeafIssuer>> LeafIssuer::from_pem(const std::string& key_pem,
                                                               const std::string& cert_pem) {
  PKey key = key_from_pem(key_pem);
  if (!key) return util::err("无法读取 HTTPS 解密 CA 私钥：" + openssl_error("no private key found"));
  Cert cert = cert_from_pem(cert_pem);
  if (!cert) return util::err("无法读取 HTTPS 解密 CA 证书：" + openssl_error("no certificate found"));
  // Stops a key from another pair, which would sign leaves that fail against this CA certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return util::err("无法读取 HTTPS 解密 CA 证书：" + openssl_error("key does not match the certificate"));
  PKey leaf_key = new_p256_key();
  if (!leaf_key) return util::err("无法创建 HTTPS 解密代理：" + openssl_error());
  return std::shared_ptr<LeafIssuer>(new LeafIssuer(std::move(key), std::move(cert), std::move(leaf_key)));
}

LeafIssuer::LeafIssuer(PKey ca_key, Cert ca_cert, PKey leaf_key)
    : ca_key_(std::move(ca_key)), ca_cert_(std::move(ca_cert)), leaf_key_(std::move(leaf_key)) {}

std::size_t LeafIssuer::cached() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

std::shared_ptr<X509> LeafIssuer::certificate_for(const std::string& host) {
  if (!valid_leaf_host(host)) return nullptr;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(host); it != cache_.end()) {
      // splice moves the node to the front without invalidating the iterator stored in cache_.
      order_.splice(order_.begin(), order_, it->second.second);
      return it->second.first;
    }
  }
  // Signing happens outside the lock; two first uses of one host may both sign.
  auto made = issue(host);
  if (!made) return nullptr;
  std::lock_guard lock(mu_);
  // Another thread signed the same host in the meantime; its certificate is returned, so no host
  // is ever in the map twice.
  if (auto it = cache_.find(host); it != cache_.end()) return it->second.first;
  order_.push_front(host);
  cache_.emplace(host, std::make_pair(made, order_.begin()));
  // order_.back() is the least recently used host, so erasing its map entry and then popping it
  // keeps both structures in step.
  while (cache_.size() > kLeafCacheSize) {
    cache_.erase(order_.back());
    order_.pop_back();
  }
  return made;
}

std::shared_ptr<X509> LeafIssuer::issue(const std::string& host) const {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clearing the top bit keeps the 16-byte serial positive when it is read as a DER integer.
  serial_bytes[0] &= 0x7F;
  BigNum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  Name name(X509_NAME_new());
  // X.509 limits the CN to 64 characters; a longer name is cut here but goes in full into the
  // alternative name.
  const std::string common_name = host.substr(0, 64);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  const bool is_address = !ec;
  // A day back for clocks that lag; a year ahead, within what browsers accept of a
  // server certificate.
  const bool built = X509_set_version(cert.get(), 2) == 1 && serial &&
                     BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
                     X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
                     X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400) != nullptr && name &&
                     X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                                reinterpret_cast<const unsigned char*>(common_name.data()),
                                                static_cast<int>(common_name.size()), -1, 0) == 1 &&
                     X509_set_subject_name(cert.get(), name.get()) == 1 &&
                     X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert_.get())) == 1 &&
                     X509_set_pubkey(cert.get(), leaf_key_.get()) == 1;
  if (!built) return nullptr;
  X509V3_CTX ctx;
  // The CA is set as issuer in the context so that "keyid" can take the authority key identifier
  // from the CA certificate.
  X509V3_set_ctx(&ctx, ca_cert_.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"}, std::pair{NID_key_usage, "critical,digitalSignature"},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_authority_key_identifier, "keyid"}}) {
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return nullptr;
  }
  if (!add_alt_name(cert.get(), host, is_address)) return nullptr;
  if (X509_sign(cert.get(), ca_key_.get(), EVP_sha256()) == 0) return nullptr;
  // The shared_ptr frees the certificate with X509_free once the cache and every handshake using
  // it have let go.
  return std::shared_ptr<X509>(cert.release(), X509_free);
}

}  // namespace mitm
