#pragma once
// The file commands of the SSH window: remote listing and folder, rename and remove
// operations through the session's SFTP client, and the local pane's listing. Each
// first checks the window ("tool-ssh"), takes the caller's owner and parses the
// session id.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/dispatcher.hpp"
#include "ssh/commands/ssh_error.hpp"
#include "ssh/host_owner.hpp"
#include "ssh/sftp/browser.hpp"

namespace state {
class AppState;
}

namespace ssh::commands {

namespace net = boost::asio;

// The session's registered client. The session registry refuses first (missing
// session, another window's); then a session that is not connected, or has no
// client, is "sftp_not_ready", and another owner's client "wrong_owner".
net::awaitable<SshResult<std::shared_ptr<sftp::SftpBrowser>>> sftp_for_session(state::AppState& state,
                                                                               known_hosts::HostOwner owner,
                                                                               util::Uuid session_id);

net::awaitable<SshResult<util::Json>> ssh_list_directory(lib::Context ctx, std::string session_id, std::string path,
                                                         std::optional<std::string> cursor);
net::awaitable<SshResult<util::Json>> ssh_make_directory(lib::Context ctx, std::string session_id, std::string parent,
                                                         std::string name);
net::awaitable<SshResult<util::Json>> ssh_rename(lib::Context ctx, std::string session_id, std::string parent,
                                                 std::string old_name, std::string new_name);
net::awaitable<SshResult<util::Json>> ssh_remove(lib::Context ctx, std::string session_id, std::string parent,
                                                 std::string name, std::optional<bool> recursive);
net::awaitable<SshResult<util::Json>> ssh_list_local_directory(lib::Context ctx, std::string session_id,
                                                               std::optional<std::string> path,
                                                               std::optional<std::uint64_t> cursor);

void register_sftp_commands(lib::Dispatcher& dispatcher);

}  // namespace ssh::commands
