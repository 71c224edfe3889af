/*
 * Converts OpenSSL keys and certificates to and from PEM text through memory BIOs, and reads the
 * library's error queue. Writers return an empty string on failure and readers a null handle, so
 * callers test the result and then ask openssl_error for the reason.
 */
#include "mitm/openssl_handles.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace mitm {

std::string openssl_error(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  // Any later queued errors are dropped too, so a stale one cannot be reported with the next
  // failure.
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

namespace {

std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string to_pem(const EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return "";
  return drain(bio.get());
}

std::string to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return "";
  return drain(bio.get());
}

PKey key_from_pem(const std::string& pem) {
  // A read-only BIO over pem's bytes, which stay alive until the read inside this call ends.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Cert cert_from_pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKey new_p256_key() { return PKey(EVP_EC_gen("P-256")); }

}  // namespace mitm
