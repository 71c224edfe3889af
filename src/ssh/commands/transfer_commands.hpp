#pragma once
// The transfer commands of the SSH window: local selections and native pickers, starting
// a batch, the queue's snapshot, cancel and reveal, and the conflict answers and retry.
// Each first checks the window ("tool-ssh"), takes the caller's owner and parses its
// ids.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "ssh/commands/ssh_error.hpp"

namespace ssh::commands {

namespace net = boost::asio;

net::awaitable<SshResult<util::Json>> ssh_select_local_upload(lib::Context ctx, std::string session_id,
                                                              std::string directory, std::vector<std::string> names);
net::awaitable<SshResult<util::Json>> ssh_select_local_download_directory(lib::Context ctx, std::string session_id,
                                                                          std::string directory);
net::awaitable<SshResult<util::Json>> ssh_choose_upload_files(lib::Context ctx, std::string session_id);
net::awaitable<SshResult<util::Json>> ssh_choose_download_directory(lib::Context ctx, std::string session_id);
net::awaitable<SshResult<util::Json>> ssh_start_transfer(lib::Context ctx, std::string session_id,
                                                         std::string selection_id, std::string remote_directory,
                                                         std::vector<std::string> remote_names);
// The queue's records as JSON text: thousands of them cost their text, not a value tree.
net::awaitable<SshResult<lib::JsonText>> ssh_transfer_snapshot(lib::Context ctx, std::string session_id);
net::awaitable<SshResult<util::Json>> ssh_cancel_transfer(lib::Context ctx, std::string task_id);
net::awaitable<SshResult<util::Json>> ssh_reveal_download(lib::Context ctx, std::string session_id,
                                                          std::string task_id);
net::awaitable<SshResult<util::Json>> ssh_resolve_transfer_conflict(lib::Context ctx, std::string session_id,
                                                                    std::string task_id, bool overwrite,
                                                                    bool apply_batch);
net::awaitable<SshResult<util::Json>> ssh_skip_transfer_conflict(lib::Context ctx, std::string session_id,
                                                                 std::string task_id);
net::awaitable<SshResult<util::Json>> ssh_retry_transfer(lib::Context ctx, std::string session_id,
                                                         std::string task_id, bool overwrite);

void register_transfer_commands(lib::Dispatcher& dispatcher);

}  // namespace ssh::commands
