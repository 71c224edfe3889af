/*
 * Binds each command name and its argument names to a handler that unpacks the call context, runs
 * the matching command and turns its SshResult into a reply through to_reply. The profile,
 * credential and host-key-decision commands run synchronously on the calling thread, and
 * forgetting a host runs as a coroutine. The session, SFTP and transfer commands are added by
 * their own registration functions at the end. Each handler that touches credentials builds its
 * own CredentialStore over the application state's keychain for that one call.
 */
#include "ssh/commands/register.hpp"

#include "ssh/commands/host_commands.hpp"
#include "ssh/commands/profile_commands.hpp"
#include "ssh/commands/session_commands.hpp"
#include "ssh/commands/sftp_commands.hpp"
#include "ssh/commands/transfer_commands.hpp"
#include "state/app_state.hpp"

namespace ssh::commands {
namespace {

// Built once per call, so each handler's store lives only as long as its one command.
CredentialStore credential_store(lib::Context& ctx) { return CredentialStore(ctx.state.keychain); }

}  // namespace

void register_commands(lib::Dispatcher& d) {
  using config::SshAuth;
  using config::SshConnection;

  d.sync("ssh_list_connections", {}, [](lib::Context& ctx) { return to_reply(ssh_list_connections(ctx.shell)); });
  d.sync("ssh_save_connection", {"connection"}, [](lib::Context& ctx, SshConnection connection) {
    return to_reply(ssh_save_connection(ctx.shell, std::move(connection)));
  });
  d.sync("ssh_duplicate_connection", {"connectionId"},
         [](lib::Context& ctx, std::string id) { return to_reply(ssh_duplicate_connection(ctx.shell, id)); });
  d.sync("ssh_delete_connection", {"connectionId"}, [](lib::Context& ctx, std::string id) {
    auto store = credential_store(ctx);
    return to_reply(ssh_delete_connection(ctx.shell, store, id));
  });
  // The only handler that passes the calling window, which the command checks before a secret
  // leaves the native side.
  d.sync("ssh_read_credential", {"connectionId", "auth"}, [](lib::Context& ctx, std::string id, SshAuth auth) {
    auto store = credential_store(ctx);
    return to_reply(ssh_read_credential(ctx.window, ctx.shell, store, id, auth));
  });
  d.sync("ssh_save_credential", {"connectionId", "secret"}, [](lib::Context& ctx, std::string id, std::string secret) {
    auto store = credential_store(ctx);
    // The secret is moved in, not copied, so that the command's wipe reaches this buffer.
    return to_reply(ssh_save_credential(ctx.shell, store, id, std::move(secret)));
  });
  d.sync("ssh_clear_credential", {"connectionId"}, [](lib::Context& ctx, std::string id) {
    auto store = credential_store(ctx);
    return to_reply(ssh_clear_credential(ctx.shell, store, id));
  });
  d.sync("ssh_credential_status", {"connectionId", "auth"}, [](lib::Context& ctx, std::string id, SshAuth auth) {
    auto store = credential_store(ctx);
    return to_reply(ssh_credential_status(store, id, auth));
  });

  d.sync("ssh_decide_host_key", {"challengeId", "decision"},
         [](lib::Context& ctx, std::string challenge_id, std::string decision) {
           return to_reply(ssh_decide_host_key(ctx.state, ctx.window, challenge_id, decision));
         });
  // The context is taken by value so that the coroutine frame keeps its own context across the
  // co_await.
  d.async("ssh_forget_host", {"host", "port"},
          [](lib::Context ctx, std::string host, std::uint16_t port) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_forget_host(ctx.state, ctx.window, std::move(host), port));
          });
  // These register the remaining commands on the same dispatcher after the ones above.
  register_session_commands(d);
  register_sftp_commands(d);
  register_transfer_commands(d);
}

}  // namespace ssh::commands
