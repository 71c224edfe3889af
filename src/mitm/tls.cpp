#include "mitm/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

namespace mitm {

namespace ssl = boost::asio::ssl;

namespace {

constexpr unsigned char kHttp11Alpn[] = "\x08http/1.1";

// Asio keeps its own pointer in the session's app data, so the tunnel's host has a slot
// of its own. The index is fixed once for the process.
int tunnel_host_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int choose_certificate(SSL* ssl, void* arg) {
  auto* issuer = static_cast<LeafIssuer*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string host;
  if (sni && *sni) {
    host = sni;
  } else if (auto* tunnel = static_cast<TunnelHost*>(SSL_get_ex_data(ssl, tunnel_host_index()))) {
    host = tunnel->host;
  }
  if (host.empty()) return 0;
  auto cert = issuer->certificate_for(host);
  if (!cert) return 0;
  return SSL_use_certificate(ssl, cert.get()) == 1 && SSL_use_PrivateKey(ssl, issuer->leaf_key()) == 1 ? 1 : 0;
}

int choose_protocol(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                    unsigned int in_len, void*) {
  for (unsigned int i = 0; i < in_len;) {
    const unsigned int len = in[i];
    if (i + 1 + len > in_len) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *out_len = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

util::Result<std::unique_ptr<ssl::context>> make_client_facing(LeafIssuer& issuer) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_cb(native, choose_certificate, &issuer);
  SSL_CTX_set_alpn_select_cb(native, choose_protocol, nullptr);
  return ctx;
}

void attach_tunnel_host(SSL* ssl, TunnelHost* host) { SSL_set_ex_data(ssl, tunnel_host_index(), host); }

util::Result<std::unique_ptr<ssl::context>> make_server_facing(const std::optional<std::string>& trust_pem) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  boost::system::error_code ec;
  if (trust_pem) {
    ctx->add_certificate_authority(boost::asio::buffer(*trust_pem), ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) return util::err(ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  if (SSL_CTX_set_alpn_protos(native, kHttp11Alpn, sizeof kHttp11Alpn - 1) != 0) return util::err("ALPN");
  return ctx;
}

bool prepare_upstream(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace mitm
