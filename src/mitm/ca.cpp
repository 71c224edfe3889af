/*
 * Keeps a self-signed certificate authority for HTTPS decryption in one directory. ensure_ca
 * reuses the key and certificate files when both can be read and the key signs for the
 * certificate, and otherwise makes a new P-256 key and a CA certificate signed by it. make_ca_cert
 * builds the certificate one OpenSSL call at a time and, on the first failure, answers the queued
 * OpenSSL error text. The key goes through the atomic writer, the certificate is written with mode
 * 0644, and the returned CaFiles holds exactly the texts written.
 */
#include "mitm/ca.hpp"

#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "commands/atomic_write.hpp"

namespace mitm {

namespace fs = std::filesystem;

namespace {

// A value that does not parse, or an extension that cannot be added, answers false; the reason is
// left in the OpenSSL error queue.
bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Extension ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

util::Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return util::err(path.string() + ": read failed");
  return out.str();
}

// Both files parse and the key does not sign for the certificate: a pair that can only
// break the engine, so it is made anew.
bool mismatched(const std::string& key_pem, const std::string& cert_pem) {
  PKey key = key_from_pem(key_pem);
  Cert cert = cert_from_pem(cert_pem);
  const bool result = key && cert && X509_check_private_key(cert.get(), key.get()) != 1;
  openssl_error();  // leaves no parser errors queued for unrelated callers
  return result;
}

// Makes a new pair and writes both files; answers the texts it wrote, so that the
// caller never mixes them with what another writer left on disk meanwhile.
util::Result<CaFiles> create(const fs::path& key_path, const fs::path& cert_path) {
  PKey key = new_p256_key();
  if (!key) return util::err("无法生成 HTTPS 解密 CA 私钥：" + openssl_error());
  auto cert = make_ca_cert(key.get());
  if (!cert) return util::err("无法生成 HTTPS 解密 CA 证书：" + cert.error());
  CaFiles made{cert_path, to_pem(key.get()), to_pem(cert->get())};
  // The key through the one-step writer: it never exists half-written or readable by others.
  if (auto written = commands::atomic_write(key_path, made.key_pem); !written) return util::err(written.error());
  commands::ReplaceOptions public_file{.mode = 0644};
  if (auto written = commands::replace_file(cert_path, made.cert_pem, public_file); !written) {
    return util::err(cert_path.string() + ": " +
                     std::error_code(written.error().error, std::generic_category()).message());
  }
  return made;
}

}  // namespace

util::Result<Cert> make_ca_cert(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) return util::err(openssl_error());
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  serial_bytes[0] &= 0x7F;  // a positive serial
  // BN_bin2bn reads the bytes big-endian, so clearing bit 7 of the first byte caps the serial at
  // 127 bits; for example, a first byte of 0xFF becomes 0x7F.
  BigNum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  Name name(X509_NAME_new());
  X509V3_CTX ctx;
  // Version value 2 means X.509 v3, which the extensions below require. Subject and issuer are the
  // same name, which makes the certificate self-signed. The && chain stops at the first failing
  // call.
  const bool built = X509_set_version(cert.get(), 2) == 1 && serial &&
                     BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
                     ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
                     ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1 && name &&
                     X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                                reinterpret_cast<const unsigned char*>(kCaCommonName.data()),
                                                static_cast<int>(kCaCommonName.size()), -1, 0) == 1 &&
                     X509_set_subject_name(cert.get(), name.get()) == 1 &&
                     X509_set_issuer_name(cert.get(), name.get()) == 1 && X509_set_pubkey(cert.get(), key) == 1;
  if (!built) return util::err(openssl_error());
  // Issuer and subject are both this certificate, so the subject key identifier hash comes from
  // its own public key, which must already be set.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE with keyCertSign marks an authority allowed to sign other certificates; both are
  // critical.
  const bool extended = add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
                        add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,digitalSignature") &&
                        add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!extended) return util::err(openssl_error());
  // X509_sign answers the signature's length, so 0 means failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return util::err(openssl_error());
  return cert;
}

util::Result<CaFiles> ensure_ca(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::err(ec.message());
  const fs::path key_path = dir / kCaKeyFile;
  const fs::path cert_path = dir / kCaCertFile;
  // An error from exists counts as absent, so a file that cannot be checked leads to a new pair.
  bool make = !fs::exists(key_path, ec) || !fs::exists(cert_path, ec);
  if (!make) {
    auto key = read_text(key_path);
    if (!key) return util::err(key.error());
    auto cert = read_text(cert_path);
    if (!cert) return util::err(cert.error());
    // A pair that fails to parse is not counted as mismatched and is returned as read; only a pair
    // that parses but disagrees is replaced.
    if (!mismatched(*key, *cert)) return CaFiles{cert_path, std::move(*key), std::move(*cert)};
    make = true;
  }
  return create(key_path, cert_path);
}

}  // namespace mitm
