#pragma once
// The remote terminal of a session: a session channel with an "xterm-256color" pty
// and a shell. The server's answers to the pty and shell requests are not required
// to be positive: a server that refuses the pty still gives a working session.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "ssh/session/session_state.hpp"
#include "ssh/session/transport.hpp"

namespace ssh::session {

// The most output one chunk carries to the interface: everything libssh holds when the
// chunk is formed, up to this.
inline constexpr std::uint32_t kMaxChunkBytes = 256 * 1024;

// PtyRejected for a size out of bounds or a request that cannot be sent; Protocol
// when the channel cannot be opened.
net::awaitable<util::Result<ChannelHandle, SessionTransportError>> open_pty(Connection& connection, std::uint32_t cols,
                                                                            std::uint32_t rows);

// PtyRejected for a size out of bounds or a failed send.
net::awaitable<util::Result<void, SessionTransportError>> resize_pty(Connection& connection, ssh_channel channel,
                                                                     std::uint32_t cols, std::uint32_t rows);

}  // namespace ssh::session
