/*
 * Starts interactive SSH sessions and forwards the commands that drive them to the session
 * registry. ssh_connect reads the profile and secret on the blocking pool through run_blocking,
 * reserves a registry slot, emits the first event and spawns a detached session task that owns the
 * rest of the session's life. Each read and each rewrite of the connections file holds the config
 * gate for its whole load or load-and-save. Every later command first checks the window, maps it
 * to an owner and passes that owner with the session id to the registry. Registry errors become
 * SshError::session values, and a success answers JSON null.
 */
#include "ssh/commands/session_commands.hpp"

#include <algorithm>

#include "ssh/commands/config_gate.hpp"
#include "ssh/commands/session_task.hpp"
#include "ssh/config/connections_file.hpp"
#include "ssh/session/terminal.hpp"
#include "state/app_state.hpp"

namespace ssh::commands {
namespace {

// The profile and secret that resolve hands back; both are moved on into the session task's
// inputs.
struct Resolved {
  config::SshConnection profile;
  credentials::Secret secret;
};

// The gate is released when this returns, before the keychain is touched. An id that matches no
// profile is a config error.
SshResult<config::SshConnection> read_profile(const platform::Shell& shell, const util::Uuid& id) {
  auto gate = take_config_gate();
  if (!gate) return util::err(gate.error());
  auto path = connections_path(shell);
  if (!path) return util::err(path.error());
  auto list = config::load_connections(*path);
  if (!list) return util::err(SshError::config(list.error()));
  auto it = std::find_if(list->begin(), list->end(), [&](const config::SshConnection& c) { return c.id == id; });
  if (it == list->end()) return util::err(SshError::config("SSH 连接不存在"));
  return std::move(*it);
}

// Re-reads the file under a fresh gate rather than reusing the earlier list, so edits made between
// the two reads are kept. A profile deleted meanwhile is skipped without failing the connect.
SshResult<> mark_credential_saved(const platform::Shell& shell, const util::Uuid& id) {
  auto gate = take_config_gate();
  if (!gate) return util::err(gate.error());
  auto path = connections_path(shell);
  if (!path) return util::err(path.error());
  auto list = config::load_connections(*path);
  if (!list) return util::err(SshError::config(list.error()));
  auto it = std::find_if(list->begin(), list->end(), [&](const config::SshConnection& c) { return c.id == id; });
  if (it == list->end()) return {};
  it->credential_saved = true;
  if (auto saved = config::save_connections(*path, *list); !saved) return util::err(SshError::config(saved.error()));
  return {};
}

// Steps that block on the file and the keychain.
SshResult<Resolved> resolve(lib::Context& ctx, const util::Uuid& id, std::optional<std::string> temporary, bool save) {
  auto profile = read_profile(ctx.shell, id);
  if (!profile) return util::err(profile.error());
  // Only a typed secret can be newly saved to the keychain, so only then does the file need its
  // saved flag set.
  const bool typed = temporary.has_value();
  std::optional<credentials::Secret> typed_secret;
  if (temporary) typed_secret.emplace(std::move(*temporary));
  credentials::CredentialStore store(ctx.state.keychain);
  auto secret = credentials::resolve_for_connect(store, id, profile->auth, std::move(typed_secret), save,
                                                 profile->credential_saved);
  if (!secret) return util::err(SshError::credential(secret.error()));
  // The file is marked only after the keychain step succeeded, the same keychain-first order the
  // profile commands keep.
  if (typed && save) {
    if (auto marked = mark_credential_saved(ctx.shell, id); !marked) return util::err(marked.error());
  }
  return Resolved{std::move(*profile), std::move(*secret)};
}

// The owner and the parsed session id that every session command acts on.
struct Caller {
  HostOwner owner;
  util::Uuid id;
};

// The window is checked before the id is parsed, so a call from another window reports the window
// error even when its id is also bad.
SshResult<Caller> caller(lib::Context& ctx, std::string_view session_id) {
  if (auto window = require_ssh_window(ctx.window); !window) return util::err(window.error());
  auto owner = ctx.state.ssh_owner_for_window(ctx.window);
  auto id = parse_id(session_id);
  if (!id) return util::err(id.error());
  return Caller{std::move(owner), *id};
}

// Turns a registry result into JSON null, or its error into a session error.
SshResult<util::Json> null_or(session::SessionResult<> r) {
  if (!r) return util::err(SshError::session(r.error()));
  return util::Json(nullptr);
}

}  // namespace

net::awaitable<SshResult<util::Json>> ssh_connect(lib::Context ctx, std::string connection_id,
                                                  std::optional<std::string> temporary_secret, bool save_credential,
                                                  std::uint32_t cols, std::uint32_t rows,
                                                  platform::ChannelPtr event_channel) {
  // The window, the size and the id are all checked before any file or keychain work starts.
  if (auto window = require_ssh_window(ctx.window); !window) co_return util::err(window.error());
  auto owner = ctx.state.ssh_owner_for_window(ctx.window);
  if (!session::valid_size(cols, rows)) co_return util::err(SshError::config("无效的终端尺寸"));
  auto id = parse_id(connection_id);
  if (!id) co_return util::err(id.error());

  const util::Uuid profile_id = *id;
  // The blocking work captures ctx and temporary_secret by reference and moves the secret out on
  // the pool thread. This coroutine stays suspended here until that work is done.
  auto blocking = co_await ctx.runtime.run_blocking([&ctx, profile_id, &temporary_secret, save_credential] {
    return resolve(ctx, profile_id, std::move(temporary_secret), save_credential);
  });
  // Wipes whatever the optional still holds, whether or not the pool ran the lambda.
  if (temporary_secret) credentials::wipe_string(*temporary_secret);
  // The outer result carries the pool's own failure and the inner one carries the resolve error.
  if (!blocking) co_return util::err(SshError::config(blocking.error()));
  if (!*blocking) co_return util::err(blocking->error());
  Resolved resolved = std::move(**blocking);

  // The reservation carries the cancel signal, the command queue and the doorbell that the session
  // task later uses.
  auto reserved = co_await ctx.state.sessions.reserve(owner);
  if (!reserved) co_return util::err(SshError::session(reserved.error()));
  auto& [session_id, reservation] = *reserved;

  // The counter is shared with the session task, so that task's events continue the numbering this
  // first event starts.
  auto counter = make_sequence_counter();
  auto first = emit_terminal(*event_channel, counter, session_id, StateEvent{session::SessionState::kConnecting});
  if (!first) {
    // "connecting" cannot move to "closed"; "failed" is the final state the table
    // allows, so the place among the 10 active sessions is given back.
    co_await ctx.state.sessions.finish(owner, session_id, session::SessionState::kFailed);
    co_return util::err(first.error());
  }

  // Held through a shared_ptr because both the spawned task and its host-key publisher keep the
  // inputs alive.
  auto inputs = std::make_shared<SessionTaskInputs>(SessionTaskInputs{
      ctx.state.sessions, ctx.state.host_trust, owner, session_id, std::move(resolved.profile),
      std::move(resolved.secret), std::move(event_channel), counter, cols, rows, std::move(reservation)});
  inputs->keepalive = ctx.state.ssh_keepalive;
  inputs->auth_timeout = ctx.state.ssh_auth_timeout;
  inputs->runtime = &ctx.runtime;
  inputs->sftp = ctx.state.sftp;
  inputs->transfers = ctx.state.transfers;
  // The task runs detached, so the caller learns how the connection goes only through
  // event_channel.
  ctx.runtime.spawn("ssh-session", [inputs]() -> net::awaitable<void> { co_await run_ssh_session(inputs); });
  // Answers as soon as the task is spawned, before any network step has happened.
  co_return util::Json(session_id.to_string());
}

net::awaitable<SshResult<util::Json>> ssh_session_status(lib::Context ctx, std::string session_id) {
  auto who = caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // The owner is passed with the id so that the registry can match the session to the window that
  // reserved it.
  auto state = co_await ctx.state.sessions.status(who->owner, who->id);
  if (!state) co_return util::err(SshError::session(state.error()));
  co_return util::Json(std::string(session::to_string(*state)));
}

net::awaitable<SshResult<util::Json>> ssh_disconnect(lib::Context ctx, std::string session_id) {
  auto who = caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // Its transfer workers are not waited for: they see the signal at their next chunk.
  co_await ctx.state.transfers.cancel_session(who->owner, who->id);
  co_return null_or(co_await ctx.state.sessions.disconnect(who->owner, who->id));
}

net::awaitable<SshResult<util::Json>> ssh_ack_output(lib::Context ctx, std::string session_id, std::uint64_t sequence) {
  auto who = caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // The acknowledgement lets the session task send its next output chunk.
  co_return null_or(co_await ctx.state.sessions.ack_output(who->owner, who->id, sequence));
}

net::awaitable<SshResult<util::Json>> ssh_resize(lib::Context ctx, std::string session_id, std::uint32_t cols,
                                                 std::uint32_t rows) {
  auto who = caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  co_return null_or(co_await ctx.state.sessions.resize(who->owner, who->id, cols, rows));
}

net::awaitable<SshResult<util::Json>> ssh_write(lib::Context ctx, std::string session_id,
                                                std::vector<std::uint8_t> bytes) {
  auto who = caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  co_return null_or(co_await ctx.state.sessions.write(who->owner, who->id, std::move(bytes)));
}

// The registries and the owner are by-value parameters, so the coroutine keeps them after the
// window is gone. Transfers are dealt with before their sessions are disconnected.
net::awaitable<void> clean_up_window(session::SessionRegistry sessions, transfer::TransferRegistry transfers,
                                     HostOwner owner) {
  co_await transfers.discard_owner(owner);
  co_await sessions.disconnect_owner(std::move(owner));
}

void register_session_commands(lib::Dispatcher& d) {
  // temporarySecret may be absent; in that case no typed secret reaches the keychain step.
  d.async("ssh_connect", {"connectionId", "temporarySecret", "saveCredential", "cols", "rows", "eventChannel"},
          [](lib::Context ctx, std::string id, std::optional<std::string> secret, bool save, std::uint32_t cols,
             std::uint32_t rows, platform::ChannelPtr channel) -> net::awaitable<lib::Reply> {
            co_return to_reply(
                co_await ssh_connect(ctx, std::move(id), std::move(secret), save, cols, rows, std::move(channel)));
          });
  d.async("ssh_session_status", {"sessionId"}, [](lib::Context ctx, std::string id) -> net::awaitable<lib::Reply> {
    co_return to_reply(co_await ssh_session_status(ctx, std::move(id)));
  });
  d.async("ssh_disconnect", {"sessionId"}, [](lib::Context ctx, std::string id) -> net::awaitable<lib::Reply> {
    co_return to_reply(co_await ssh_disconnect(ctx, std::move(id)));
  });
  d.async("ssh_ack_output", {"sessionId", "sequence"},
          [](lib::Context ctx, std::string id, std::uint64_t sequence) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_ack_output(ctx, std::move(id), sequence));
          });
  d.async("ssh_resize", {"sessionId", "cols", "rows"},
          [](lib::Context ctx, std::string id, std::uint32_t cols, std::uint32_t rows) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_resize(ctx, std::move(id), cols, rows));
          });
  d.async("ssh_write", {"sessionId", "bytes"},
          [](lib::Context ctx, std::string id, std::vector<std::uint8_t> bytes) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_write(ctx, std::move(id), std::move(bytes)));
          });
}

}  // namespace ssh::commands
