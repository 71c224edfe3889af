#pragma once
// The two TLS sides of the decrypting proxy: the client-facing context that presents
// leaf certificates of the local CA and speaks only HTTP/1.1, and the server-facing
// context that verifies real servers.

#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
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
// Client sessions are kept in the context (at most kClientSessions) and resumed by the
// ticket that names them, sent with offer_session_with_next_write().
inline constexpr long kClientSessions = 1024;
util::Result<std::unique_ptr<boost::asio::ssl::context>> make_client_facing(LeafIssuer& issuer);
void attach_tunnel_host(SSL* ssl, TunnelHost* host);
// After a server handshake: the client's ticket goes out with the next write (the first
// answer), not as a record and a send of its own.
void offer_session_with_next_write(SSL* ssl);

// TLS sessions of upstream servers, one per host and port, so that the next tunnel to
// a server resumes instead of verifying its certificate chain and doing a full
// handshake again. Bounded; the newest session a server sends replaces the last.
class UpstreamSessions {
 public:
  static constexpr std::size_t kMaxServers = 256;
  UpstreamSessions() = default;
  UpstreamSessions(const UpstreamSessions&) = delete;
  UpstreamSessions& operator=(const UpstreamSessions&) = delete;
  ~UpstreamSessions();
  // Offers the stored session for `key` to `ssl` and files the sessions the server
  // sends on it under `key`. `key` must outlive `ssl`.
  void attach(SSL* ssl, const std::string* key);
  // Files the sessions arriving on `ssl` from now on under `key` (nothing when null),
  // for a connection that changes hands.
  static void file_under(SSL* ssl, const std::string* key);
  // Takes ownership of `session` (from the new-session callback).
  void remember(const std::string& key, SSL_SESSION* session);

 private:
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;  // Guarded by mu_. Owned.
};

// Verifies servers against `trust_pem` when given, else the system's store; offers
// ALPN "http/1.1" only. Sessions go to `sessions` (attached per connection), which
// must outlive the context.
util::Result<std::unique_ptr<boost::asio::ssl::context>> make_server_facing(
    const std::optional<std::string>& trust_pem, UpstreamSessions& sessions);
// Sets SNI (for names) and the name or address the server's certificate must carry.
bool prepare_upstream(SSL* ssl, const std::string& host);

}  // namespace mitm
