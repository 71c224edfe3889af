#pragma once
// Starting an interactive session and the commands that drive it. All take the
// calling window and refuse any but "tool-ssh"; failures are SshError values.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "ssh/commands/ssh_error.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/transfer/registry.hpp"

namespace ssh::commands {

namespace net = boost::asio;
using known_hosts::HostOwner;

// Checks, reads the profile and the secret, reserves the session (10 active at
// most), sends its first event ("connecting", number 1) and starts the session task.
// Answers the new session id.
net::awaitable<SshResult<util::Json>> ssh_connect(lib::Context ctx, std::string connection_id,
                                                  std::optional<std::string> temporary_secret, bool save_credential,
                                                  std::uint32_t cols, std::uint32_t rows,
                                                  platform::ChannelPtr event_channel);

net::awaitable<SshResult<util::Json>> ssh_session_status(lib::Context ctx, std::string session_id);
net::awaitable<SshResult<util::Json>> ssh_disconnect(lib::Context ctx, std::string session_id);
net::awaitable<SshResult<util::Json>> ssh_ack_output(lib::Context ctx, std::string session_id, std::uint64_t sequence);
net::awaitable<SshResult<util::Json>> ssh_resize(lib::Context ctx, std::string session_id, std::uint32_t cols,
                                                 std::uint32_t rows);
net::awaitable<SshResult<util::Json>> ssh_write(lib::Context ctx, std::string session_id,
                                                std::vector<std::uint8_t> bytes);

// The clean-up after the SSH window is destroyed: every active session of the
// released owner is asked to end (its task then closes its connection).
// Discards the owner's selections and cancels its transfers, then disconnects its
// sessions.
net::awaitable<void> clean_up_window(session::SessionRegistry sessions, transfer::TransferRegistry transfers,
                                     HostOwner owner);

void register_session_commands(lib::Dispatcher& dispatcher);

}  // namespace ssh::commands
