#pragma once
// The two TLS sides of the decrypting proxy: the client-facing context that presents
// leaf certificates of the local CA and speaks only HTTP/1.1, and the server-facing
// context that verifies real servers.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "mitm/leaf.hpp"
#include "util/result.hpp"

namespace mitm {

// The host a client tunnelled to, attached to its TLS session before the handshake: the
// leaf certificate's name when the client sends no SNI.
struct TunnelHost {
  std::string host;
};

// Presents `issuer`'s certificate for the SNI name, else for the TunnelHost set with
// attach_tunnel_host(); ALPN picks "http/1.1" or nothing. `issuer` must outlive it.
util::Result<std::unique_ptr<boost::asio::ssl::context>> make_client_facing(LeafIssuer& issuer);
void attach_tunnel_host(SSL* ssl, TunnelHost* host);

// Verifies servers against `trust_pem` when given, else the system's store; offers
// ALPN "http/1.1" only.
util::Result<std::unique_ptr<boost::asio::ssl::context>> make_server_facing(
    const std::optional<std::string>& trust_pem);
// Sets SNI (for names) and the name or address the server's certificate must carry.
bool prepare_upstream(SSL* ssl, const std::string& host);

}  // namespace mitm
