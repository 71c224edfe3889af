#pragma once
// The process-wide gate of "connections.json": holding it is the right to read and
// rewrite the file, so load-change-save sequences never interleave. An exception
// escaping while it is held breaks it for the rest of the process (the file may be
// half-decided); every later take then fails with "SSH 配置锁不可用".
//
// A plain blocking lock, held only for file and keychain work, never across a wait
// for the network or the user.

#include <filesystem>
#include <optional>
#include <variant>

#include "platform/shell.hpp"
#include "ssh/commands/ssh_error.hpp"
#include "util/guarded.hpp"

namespace ssh::commands {

using ConfigGate = util::Guarded<std::monostate>;

ConfigGate& config_gate();

// The held gate, or {"config", "SSH 配置锁不可用"} when it is broken.
SshResult<ConfigGate::Lock> take_config_gate();

// <data dir>/ssh/connections.json; creates nothing. A data directory that cannot be
// resolved is {"config", the shell's text}.
SshResult<std::filesystem::path> connections_path(const platform::Shell& shell);

}  // namespace ssh::commands
