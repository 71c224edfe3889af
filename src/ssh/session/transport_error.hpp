#pragma once
// The failure of a session's connection steps, reduced to fixed texts: the library's
// messages, addresses, paths and secrets never reach the interface.

#include <string>
#include <string_view>

#include "ssh/known_hosts/host_key_error.hpp"

namespace ssh::session {

struct SessionTransportError {
  enum class Kind {
    HostKey,
    ConnectTimeout,
    Connect,
    Protocol,
    AuthenticationRejected,
    InvalidPrivateKey,
    PtyRejected
  };
  Kind kind = Kind::Protocol;
  known_hosts::HostKeyError host_key{};  // Kind::HostKey only
  std::string connect_kind;              // Kind::Connect only: "connection refused", ...

  const char* code() const;
  std::string safe_context() const;
};

// The interface's code of a host-key failure: "host_key_changed",
// "host_key_rejected", "host_key_timeout" or "host_trust".
const char* host_key_code(const known_hosts::HostKeyError& e);

}  // namespace ssh::session
