/*
 * Both commands check first that the call comes from the SSH window and then act on the shared
 * host-trust registry. One settles a pending host-key question for the window's owner, and the
 * other awaits the removal of a stored key.
 */
#include "ssh/commands/host_commands.hpp"

#include "state/app_state.hpp"

namespace ssh::commands {

SshResult<util::Json> ssh_decide_host_key(state::AppState& state, std::string_view window,
                                          std::string_view challenge_id, std::string_view decision) {
  if (auto ok = require_ssh_window(window); !ok) return util::err(std::move(ok).error());
  // The question is decided on behalf of the window's owner, so the registry can refuse a question
  // that belongs to another.
  auto owner = state.ssh_owner_for_window(std::string(window));
  auto id = parse_id(challenge_id);
  if (!id) return util::err(std::move(id).error());
  auto choice = known_hosts::parse_decision(decision);
  // Any text that parse_decision rejects becomes the config error "无效的主机密钥决定".
  if (!choice) return util::err(SshError::config("无效的主机密钥决定"));
  if (auto decided = state.host_trust->decide(owner, *id, *choice); !decided) {
    return util::err(SshError::host(decided.error()));
  }
  return util::Json(nullptr);
}

net::awaitable<SshResult<util::Json>> ssh_forget_host(state::AppState& state, std::string window, std::string host,
                                                      std::uint16_t port) {
  if (auto ok = require_ssh_window(window); !ok) co_return util::err(std::move(ok).error());
  (void)state.ssh_owner_for_window(window);
  auto registry = state.host_trust;
  auto removed = co_await registry->forget_host(std::move(host), port);
  if (!removed) co_return util::err(SshError::host(removed.error()));
  co_return util::Json(*removed);
}

}  // namespace ssh::commands
