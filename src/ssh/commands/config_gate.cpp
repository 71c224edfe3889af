/*
 * Hands out the one process-wide gate of the connections file and resolves that file's path under
 * the shell's data directory, turning failures into config errors.
 */
#include "ssh/commands/config_gate.hpp"

namespace ssh::commands {

ConfigGate& config_gate() {
  static ConfigGate gate;
  return gate;
}

SshResult<ConfigGate::Lock> take_config_gate() {
  auto lock = config_gate().lock();
  if (!lock) return util::err(SshError::config("SSH 配置锁不可用"));
  return std::move(*lock);
}

SshResult<std::filesystem::path> connections_path(const platform::Shell& shell) {
  auto dir = shell.app_local_data_dir();
  if (!dir) return util::err(SshError::config(dir.error()));
  return *dir / "ssh" / "connections.json";
}

}  // namespace ssh::commands
