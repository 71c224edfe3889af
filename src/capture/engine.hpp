#pragma once
// The plain capture proxy: each request is forwarded over a new TCP connection and
// recorded; a client connection carries requests one after another (pipelined too)
// while each answer ends by its own framing. CONNECT opens an opaque tunnel. Bodies
// are relayed whole as they arrive; only the record's previews are kept.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <variant>

#include "platform/one_shot.hpp"
#include "platform/runtime.hpp"
#include "state/network_capture.hpp"

namespace capture {

namespace net = boost::asio;
using tcp = net::ip::tcp;

inline constexpr std::size_t kClientReadBytes = 8192;
// Longest head taken from a client or a server.
inline constexpr std::size_t kRequestLimit = 1048576;
inline constexpr std::size_t kTunnelBufferBytes = 8192;
// Each read of a request body; a request head has CaptureLimits::request_head in all.
inline constexpr std::chrono::seconds kClientReadTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{30};
// Each read of an answer.
inline constexpr std::chrono::seconds kResponseTimeout{30};

// The accept loop on an already-bound listener. Serves at most kMaxConnections clients
// at once (admission.hpp); an accept that fails for want of descriptors is tried again
// after a pause. Ends on the stop signal (or a dropped sender), or on an accept failure
// that does not pass, whose text it notes in `ended`; then aborts every connection at
// once, waits for them and closes the listener. Each connection runs as a task of
// `runtime`.
net::awaitable<void> run(platform::Runtime& runtime, tcp::acceptor listener, state::CaptureEvents events,
                         platform::OneShot<std::monostate>::Receiver stop, state::CaptureEngineEnd ended = nullptr,
                         state::CaptureLimits limits = {});

}  // namespace capture
