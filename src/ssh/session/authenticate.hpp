#pragma once
// The one authentication attempt of a session: a password, or an OpenSSH-format
// private key (the PKCS#1/PKCS#8 forms libssh would also take are refused). The
// user name goes with the request itself, since libssh's user option refuses
// some names a server accepts. A partial success counts as refused.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "ssh/credentials/secret.hpp"
#include "ssh/session/transport.hpp"

namespace ssh::session {

inline constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

net::awaitable<util::Result<void, SessionTransportError>> authenticate_password(Connection& connection,
                                                                                std::string username,
                                                                                const credentials::Secret& password);

// Reads and decodes an OpenSSH-format key file; the passphrase is ignored for an
// unencrypted key. The file is read only when it is a regular file of at most 1 MiB.
// Blocking (file access and the passphrase's key derivation): run it on the blocking
// pool.
util::Result<KeyPtr, SessionTransportError> load_private_key(const std::optional<std::string>& key_path,
                                                             const credentials::Secret& passphrase);

net::awaitable<util::Result<void, SessionTransportError>> authenticate_private_key(Connection& connection,
                                                                                   std::string username, ssh_key key);

}  // namespace ssh::session
