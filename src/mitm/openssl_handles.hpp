#pragma once
// Owning handles for the OpenSSL objects of the capture's certificate work, and the
// text of the library's last error.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "util/c_handle.hpp"

namespace mitm {

using PKey = std::unique_ptr<EVP_PKEY, util::CFree<&EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, util::CFree<&X509_free>>;
using Bio = std::unique_ptr<BIO, util::CFree<&BIO_free_all>>;
using Name = std::unique_ptr<X509_NAME, util::CFree<&X509_NAME_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, util::CFree<&X509_EXTENSION_free>>;
using BigNum = std::unique_ptr<BIGNUM, util::CFree<&BN_free>>;

// The oldest queued OpenSSL error as text (the queue is emptied), or `fallback`.
std::string openssl_error(const std::string& fallback = "unknown error");

// PEM texts.
std::string to_pem(const EVP_PKEY* key);  // PKCS#8
std::string to_pem(X509* cert);
PKey key_from_pem(const std::string& pem);
Cert cert_from_pem(const std::string& pem);

// A new ECDSA key on curve P-256.
PKey new_p256_key();

}  // namespace mitm
