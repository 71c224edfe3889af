#include "ssh/session/terminal.hpp"

namespace ssh::session {
namespace {

using Kind = SessionTransportError::Kind;

SessionTransportError error_of(Kind kind) { return SessionTransportError{kind, {}, {}}; }

// A refused request leaves the channel open; anything else is a lost channel.
bool still_usable(Connection& connection, ssh_channel channel) {
  return ssh_is_connected(connection.get()) != 0 && ssh_channel_is_open(channel) != 0;
}

}  // namespace

net::awaitable<util::Result<ChannelHandle, SessionTransportError>> open_pty(Connection& connection, std::uint32_t cols,
                                                                            std::uint32_t rows) {
  if (!valid_size(cols, rows)) co_return util::err(error_of(Kind::PtyRejected));
  ChannelHandle channel(ssh_channel_new(connection.get()));
  if (!channel) co_return util::err(error_of(Kind::Protocol));
  ssh_channel c = channel.get();
  int rc = co_await drive(connection, [c] { return ssh_channel_open_session(c); });
  if (rc != SSH_OK) co_return util::err(error_of(Kind::Protocol));

  const int width = static_cast<int>(cols), height = static_cast<int>(rows);
  rc = co_await drive(connection,
                      [c, width, height] { return ssh_channel_request_pty_size(c, "xterm-256color", width, height); });
  if (rc != SSH_OK && !still_usable(connection, c)) co_return util::err(error_of(Kind::PtyRejected));
  rc = co_await drive(connection, [c] { return ssh_channel_request_shell(c); });
  if (rc != SSH_OK && !still_usable(connection, c)) co_return util::err(error_of(Kind::PtyRejected));
  co_return channel;
}

net::awaitable<util::Result<void, SessionTransportError>> resize_pty(Connection& connection, ssh_channel channel,
                                                                     std::uint32_t cols, std::uint32_t rows) {
  if (!valid_size(cols, rows)) co_return util::err(error_of(Kind::PtyRejected));
  const int width = static_cast<int>(cols), height = static_cast<int>(rows);
  const int rc = co_await drive(
      connection, [channel, width, height] { return ssh_channel_change_pty_size(channel, width, height); });
  if (rc != SSH_OK) co_return util::err(error_of(Kind::PtyRejected));
  co_return util::Result<void, SessionTransportError>{};
}

}  // namespace ssh::session
