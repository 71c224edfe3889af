#pragma once
// What both capture engines let in, and what they never do.
//
// Whether a connection would reach the capture proxy itself. A request whose target is
// the proxy's own listening address (by any name or spelling: "localhost", 127.0.0.1,
// another loopback address, ::1, 0.0.0.0) would be forwarded to the proxy again and
// again, each round holding two more descriptors, until the process has none left.
// Both engines refuse such a request instead of connecting.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace capture {

// Client connections one engine serves at once; a client beyond them gets a 503 at once
// (kBusyAnswer) and its connection is closed, so that a flood of idle connections
// cannot take every descriptor of the process.
inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// After an accept that failed for want of descriptors or memory, the engine waits this
// long and accepts again: the failure passes when connections end.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// True for an accept failure that passes (no descriptors or memory left, a client that
// went away before it was taken); false for one that means the listener is unusable.
bool accept_failure_passes(const boost::system::error_code& ec);

// Sends kBusyAnswer without waiting (a new connection's send buffer takes it whole) and
// closes the socket.
template <class Socket>
void turn_away(Socket& socket) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.send(boost::asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()), 0, ignored);
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
}

// True when connecting to `candidate` reaches the listener at `own` (a loopback
// address): same port, and an address of this machine that the kernel routes to
// loopback.
bool reaches_own_listener(const boost::asio::ip::tcp::endpoint& candidate,
                          const boost::asio::ip::tcp::endpoint& own);

// True when any of the resolved addresses does.
template <class Endpoints>
bool any_reaches_own_listener(const Endpoints& endpoints, const boost::asio::ip::tcp::endpoint& own) {
  for (const auto& entry : endpoints) {
    if (reaches_own_listener(entry.endpoint(), own)) return true;
  }
  return false;
}

}  // namespace capture
