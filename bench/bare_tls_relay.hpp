#pragma once
// The least a decrypting proxy can do for one tunnel that ends with its answer: accept,
// answer CONNECT, a TLS handshake as the server (the same P-256 leaf ours issues), a
// TCP connection and a resumed TLS handshake to the origin (verified as ours verifies
// it), the request one way and the answer back until the origin closes. One tunnel at a
// time on blocking sockets, straight OpenSSL, nothing parsed or recorded. Its CPU is the
// floor under any proxy built on this OpenSSL and kernel; the capture benchmark reports
// it beside ours and mitmdump's.
//
// Runs as a child of the benchmark: prints its port, then serves until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "mitm/ca.hpp"
#include "mitm/leaf.hpp"
#include "util/c_handle.hpp"
#include "util/unique_fd.hpp"

namespace bench_support {

namespace bare_relay {

using Ctx = std::unique_ptr<SSL_CTX, util::CFree<&SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, util::CFree<&SSL_free>>;
using Session = std::unique_ptr<SSL_SESSION, util::CFree<&SSL_SESSION_free>>;
using util::UniqueFd;

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The origin's newest session, copied: the connection's own copy turns unusable when
// it ends without a TLS close, as the origin's connections do.
inline int keep_session(SSL* ssl, SSL_SESSION* session) {
  auto* kept = static_cast<Session*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  kept->reset(SSL_SESSION_dup(session));
  return 0;
}

// Reads from `ssl` (or the plain `fd` when `ssl` is null) until `head` holds "\r\n\r\n".
inline bool read_head(int fd, SSL* ssl, std::string& head) {
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

inline void serve(int client_fd, SSL_CTX* server_side, SSL_CTX* client_side) {
  std::string connect;
  if (!read_head(client_fd, nullptr, connect)) return;
  const auto colon = connect.find(':');
  if (connect.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) return;
  const auto port = static_cast<std::uint16_t>(std::atoi(connect.c_str() + colon + 1));
  static constexpr char kEstablished[] = "HTTP/1.1 200 OK\r\n\r\n";
  if (::send(client_fd, kEstablished, sizeof kEstablished - 1, MSG_NOSIGNAL) <= 0) return;

  Ssl client(SSL_new(server_side));
  SSL_set_fd(client.get(), client_fd);
  if (SSL_accept(client.get()) != 1) return;
  std::string request;
  if (!read_head(client_fd, client.get(), request)) return;

  UniqueFd origin_fd(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in origin_address = loopback(port);
  if (::connect(origin_fd.get(), reinterpret_cast<const sockaddr*>(&origin_address), sizeof origin_address) != 0) {
    return;
  }
  no_delay(origin_fd.get());
  Ssl origin(SSL_new(client_side));
  SSL_set_fd(origin.get(), origin_fd.get());
  SSL_set_tlsext_host_name(origin.get(), "localhost");
  SSL_set1_host(origin.get(), "localhost");
  auto* kept = static_cast<Session*>(SSL_CTX_get_app_data(client_side));
  if (*kept) SSL_set_session(origin.get(), kept->get());
  if (SSL_connect(origin.get()) != 1) return;
  if (SSL_write(origin.get(), request.data(), static_cast<int>(request.size())) <= 0) return;
  char buf[16384];
  for (;;) {
    const int n = SSL_read(origin.get(), buf, sizeof buf);
    if (n <= 0) break;
    if (SSL_write(client.get(), buf, n) <= 0) return;
  }
  SSL_shutdown(client.get());
}

// `paths` as our engine's child takes them: "CA_DIR\nORIGIN_CA_FILE".
inline int run_child(const std::string& paths) {
  const auto newline = paths.find('\n');
  auto ca = mitm::ensure_ca(paths.substr(0, newline));
  if (!ca) {
    std::cerr << ca.error() << "\n";
    return 1;
  }
  auto issuer = mitm::LeafIssuer::from_pem(ca->key_pem, ca->cert_pem);
  if (!issuer) return 1;
  auto leaf = (*issuer)->certificate_for("localhost");

  Ctx server_side(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(server_side.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(server_side.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(server_side.get(), 1);
  if (!leaf || SSL_CTX_use_certificate(server_side.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(server_side.get(), (*issuer)->leaf_key()) != 1) {
    return 1;
  }

  Session kept;
  Ctx client_side(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(client_side.get(), TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(client_side.get(), paths.substr(newline + 1).c_str(), nullptr) != 1) return 1;
  SSL_CTX_set_verify(client_side.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(client_side.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_app_data(client_side.get(), &kept);
  SSL_CTX_sess_set_new_cb(client_side.get(), keep_session);

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::cout << ntohs(address.sin_port) << std::endl;
  for (;;) {
    UniqueFd client(::accept(listener.get(), nullptr, nullptr));
    if (client.get() < 0) continue;
    no_delay(client.get());
    serve(client.get(), server_side.get(), client_side.get());
  }
}

}  // namespace bare_relay

}  // namespace bench_support
