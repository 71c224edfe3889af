#pragma once
// The task of one interactive session, from the TCP connect to its final state:
// connect and host-key check, one authentication attempt, the terminal, the
// terminal loop with acknowledged output and the SFTP client beside it, and the
// teardown. Every waiting step is
// raced against the session's cancel signal. It reports only through the session's
// event channel and the registry, and returns nothing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "ssh/commands/terminal_events.hpp"
#include "ssh/config/connection.hpp"
#include "ssh/credentials/secret.hpp"
#include "ssh/known_hosts/trust_registry.hpp"
#include "ssh/session/keepalive.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/session/time_limits.hpp"
#include "ssh/sftp/registry.hpp"
#include "ssh/transfer/registry.hpp"

namespace ssh::commands {

struct SessionTaskInputs {
  session::SessionRegistry registry;
  std::shared_ptr<known_hosts::HostTrustRegistry> host_trust;
  HostOwner owner;
  util::Uuid session_id;
  config::SshConnection profile;
  credentials::Secret secret;
  platform::ChannelPtr channel;
  SequenceCounter counter;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  session::SessionReservation reservation;
  session::KeepAlivePolicy keepalive;
  std::chrono::milliseconds auth_timeout = session::kAuthenticationTimeout;
  platform::Runtime* runtime = nullptr;  // for the key file, read on the blocking pool
  sftp::SftpRegistry sftp;               // where the session's SFTP client is registered
  transfer::TransferRegistry transfers;  // whose tasks of this session end with it
};

net::awaitable<void> run_ssh_session(std::shared_ptr<SessionTaskInputs> inputs);

}  // namespace ssh::commands
