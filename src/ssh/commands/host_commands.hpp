#pragma once
// The interface's answers to host-key questions and the removal of a trusted key.
// Both take the calling window and refuse any but "tool-ssh".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/commands/ssh_error.hpp"

namespace state {
class AppState;
}

namespace ssh::commands {

namespace net = boost::asio;

// Null, or {"config", ...} for the window, a malformed id ("无效的连接 ID") or a
// decision other than exactly "once"/"save"/"reject"; {"host_trust", ...} for an
// unknown, answered or foreign question.
SshResult<util::Json> ssh_decide_host_key(state::AppState& state, std::string_view window,
                                          std::string_view challenge_id, std::string_view decision);

// Whether a stored key of (host, port) was removed.
net::awaitable<SshResult<util::Json>> ssh_forget_host(state::AppState& state, std::string window, std::string host,
                                                      std::uint16_t port);

}  // namespace ssh::commands
