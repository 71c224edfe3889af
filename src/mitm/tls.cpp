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

// The key a connection's sessions are filed under, set by UpstreamSessions::attach.
int session_key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int session_store_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over each session a server issues (with TLS 1.3 after the handshake,
// while reading). A copy is kept: the connection's own session is marked unusable when
// the connection is dropped without a TLS close, as a kept upstream connection is.
int new_session(SSL* ssl, SSL_SESSION* session) {
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, session_key_index()));
  auto* store = static_cast<UpstreamSessions*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), session_store_index()));
  if (!key || !store) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) store->remember(*key, copy);
  return 0;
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
  // Resumable sessions stay in a bounded cache here and the client's ticket only names
  // one: a ticket that carries the session would cost an encryption, a MAC and an
  // encoding of the session on every client connection.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(native, kClientSessions);
  SSL_CTX_set_cert_cb(native, choose_certificate, &issuer);
  SSL_CTX_set_alpn_select_cb(native, choose_protocol, nullptr);
  // The leaf goes out alone: clients trust the CA itself, so looking for a chain in
  // an empty store is work for nothing on every handshake.
  SSL_CTX_set_mode(native, SSL_MODE_NO_AUTO_CHAIN);
  // No ticket at the end of the handshake: offer_session_with_next_write() sends the
  // one a client gets together with the first answer.
  SSL_CTX_set_num_tickets(native, 0);
  return ctx;
}

void attach_tunnel_host(SSL* ssl, TunnelHost* host) { SSL_set_ex_data(ssl, tunnel_host_index(), host); }

void offer_session_with_next_write(SSL* ssl) {
  // Only TLS 1.3 has tickets after the handshake; a TLS 1.2 client got its session
  // id in the handshake.
  if (SSL_version(ssl) >= TLS1_3_VERSION) SSL_new_session_ticket(ssl);
}

UpstreamSessions::~UpstreamSessions() {
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

void UpstreamSessions::file_under(SSL* ssl, const std::string* key) {
  SSL_set_ex_data(ssl, session_key_index(), const_cast<std::string*>(key));
}

void UpstreamSessions::attach(SSL* ssl, const std::string* key) {
  file_under(ssl, key);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*key);
  if (it == sessions_.end() || !SSL_SESSION_is_resumable(it->second)) return;
  // A copy again, so that this connection's end cannot spoil the stored one (a resumed
  // TLS 1.2 session brings no new one).
  if (SSL_SESSION* copy = SSL_SESSION_dup(it->second)) {
    SSL_set_session(ssl, copy);
    SSL_SESSION_free(copy);
  }
}

void UpstreamSessions::remember(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  auto [it, added] = sessions_.try_emplace(key, session);
  if (!added) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
  // Past the bound the first servers by name go; a dropped session only costs a full
  // handshake.
  while (sessions_.size() > kMaxServers) {
    auto first = sessions_.begin() == it ? std::next(sessions_.begin()) : sessions_.begin();
    SSL_SESSION_free(first->second);
    sessions_.erase(first);
  }
}

util::Result<std::unique_ptr<ssl::context>> make_server_facing(const std::optional<std::string>& trust_pem,
                                                               UpstreamSessions& sessions) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_ex_data(native, session_store_index(), &sessions);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, new_session);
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
