#pragma once
// The HTTPS-decrypting capture proxy. Every CONNECT is answered locally and the client's
// TLS is terminated with a leaf certificate of the local CA (for the SNI name, else the
// CONNECT host); each request inside is forwarded over TLS to the real server (one
// upstream connection at a time per tunnel, reused while both sides keep it alive and
// handed on to the next tunnel to the same server when the tunnel ends) and recorded
// with masked headers. Bodies stream through; only their previews are kept. A WebSocket
// upgrade is relayed byte for byte after the server's 101.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "platform/one_shot.hpp"
#include "platform/runtime.hpp"
#include "state/network_capture.hpp"

namespace mitm {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Each wait for the peer (connect, handshake, a read or a write) ends after this long.
inline constexpr std::chrono::seconds kIoTimeout{60};
// A relayed WebSocket may stay quiet this long in both directions before it is closed.
inline constexpr std::chrono::minutes kWebSocketIdle{10};

struct EngineOptions {
  std::string ca_key_pem;
  std::string ca_cert_pem;
  // PEM certificates that alone are trusted for servers; the system's store when absent.
  std::optional<std::string> upstream_trust_pem;
  // Where the engine notes why it ended on its own (it could not start, its listener
  // failed); nowhere when null.
  state::CaptureEngineEnd ended;
  // After the stop signal, exchanges still running (a stream that never ends) may go on
  // this long; then their connections are closed and the pool thread is given back.
  std::chrono::milliseconds stop_grace = state::CaptureLimits{}.stop_grace;
};

// Serves the already-bound listener until the stop signal (or a dropped sender); then
// stops accepting and lets the exchanges in progress finish within
// `options.stop_grace`, after which their connections are closed. Serves at most
// capture::kMaxConnections clients at once and never connects to its own listener
// (capture/admission.hpp). The connections run on a
// single-threaded loop of the engine's own, on one thread of `runtime`'s blocking pool,
// which it gives back when the last exchange ends, the grace after the stop runs out,
// or the runtime stops. Failures are
// printed to standard error as one line each and end the task.
net::awaitable<void> run(platform::Runtime& runtime, tcp::acceptor listener, state::CaptureEvents events,
                         platform::OneShot<std::monostate>::Receiver stop, EngineOptions options);

}  // namespace mitm
