#pragma once
// An SFTP client over two file descriptors (pipes to a local sftp-server, or one
// socket given twice), driven by a task of its own. Used by the tests, which run the
// same client over pipes that the sessions run over SSH.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "ssh/sftp/client.hpp"

namespace ssh::sftp {

// Starts the client (INIT) and serves it until its stream ends or it is shut down;
// closes both descriptors when it returns. `read_fd` and `write_fd` may be the same.
net::awaitable<void> run_fd_pump(std::shared_ptr<SftpClient> client, int read_fd, int write_fd);

}  // namespace ssh::sftp
