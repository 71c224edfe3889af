/*
 * Implements the SSH window's file commands as coroutines and registers them with the dispatcher.
 * Each command first runs preamble, which checks the window, takes the owner and parses the
 * session id. Remote operations then fetch the session's SFTP browser through sftp_for_session,
 * which asks the SFTP registry only after the session registry reports the session connected.
 * Successful results become JSON, or null when there is no value, and every failure is mapped to
 * an SshError that the registered handlers pass through to_reply. The local listing instead
 * requires a connected session, resolves the path against the shell's home folder and reads the
 * folder on the runtime's blocking pool.
 */
#include "ssh/commands/sftp_commands.hpp"

#include "ssh/commands/terminal_events.hpp"
#include "ssh/local/local_listing.hpp"
#include "ssh/sftp/remote_path.hpp"
#include "state/app_state.hpp"

namespace ssh::commands {
namespace {

using known_hosts::HostOwner;

// The identity a command acts for: the owner derived from the calling window, and the parsed
// session id.
struct Caller {
  HostOwner owner;
  util::Uuid session_id;
};

// What every file command checks first.
SshResult<Caller> preamble(lib::Context& ctx, std::string_view session_id) {
  // The window is checked before the id is parsed, so a call from another window gets the window
  // error even when its id is also malformed.
  if (auto window = require_ssh_window(ctx.window); !window) return util::err(window.error());
  // The owner lookup has no failure path here; it comes from the window alone.
  auto owner = ctx.state.ssh_owner_for_window(ctx.window);
  auto id = parse_id(session_id);
  if (!id) return util::err(id.error());
  return Caller{std::move(owner), *id};
}

// Turns a valueless SFTP result into the JSON null reply, or an error carrying the SFTP error's
// code and text.
SshResult<util::Json> null_or(const sftp::SftpResult<>& done) {
  if (!done) return util::err(SshError::sftp(done.error()));
  return util::Json(nullptr);
}

}  // namespace

net::awaitable<SshResult<std::shared_ptr<sftp::SftpBrowser>>> sftp_for_session(state::AppState& state,
                                                                               known_hosts::HostOwner owner,
                                                                               util::Uuid session_id) {
  // Registry refusals, such as a missing session or another window's session, come first and
  // surface with the "config" code and the session error's text.
  auto status = co_await state.sessions.status(owner, session_id);
  if (!status) co_return util::err(SshError::session(status.error()));
  // Any state other than connected, for example still connecting or disconnecting, answers
  // NotReady without consulting the SFTP registry.
  if (*status != session::SessionState::kConnected) co_return util::err(SshError::sftp(sftp::SftpError::NotReady));
  auto browser = co_await state.sftp.get(std::move(owner), session_id);
  if (!browser) co_return util::err(SshError::sftp(browser.error()));
  co_return std::move(*browser);
}

net::awaitable<SshResult<util::Json>> ssh_list_directory(lib::Context ctx, std::string session_id, std::string path,
                                                         std::optional<std::string> cursor) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // No cursor asks for the first page. A cursor that does not parse as an id fails here, before
  // any SFTP work.
  std::optional<util::Uuid> cursor_id;
  if (cursor) {
    auto parsed = parse_id(*cursor);
    if (!parsed) co_return util::err(parsed.error());
    cursor_id = *parsed;
  }
  auto browser = co_await sftp_for_session(ctx.state, who->owner, who->session_id);
  if (!browser) co_return util::err(browser.error());
  auto page = co_await (*browser)->list_directory(std::move(path), cursor_id);
  if (!page) co_return util::err(SshError::sftp(page.error()));
  co_return page->to_json();
}

net::awaitable<SshResult<util::Json>> ssh_make_directory(lib::Context ctx, std::string session_id, std::string parent,
                                                         std::string name) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  auto browser = co_await sftp_for_session(ctx.state, who->owner, who->session_id);
  if (!browser) co_return util::err(browser.error());
  co_return null_or(co_await (*browser)->make_directory(std::move(parent), std::move(name)));
}

net::awaitable<SshResult<util::Json>> ssh_rename(lib::Context ctx, std::string session_id, std::string parent,
                                                 std::string old_name, std::string new_name) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  auto browser = co_await sftp_for_session(ctx.state, who->owner, who->session_id);
  if (!browser) co_return util::err(browser.error());
  co_return null_or(co_await (*browser)->rename(std::move(parent), std::move(old_name), std::move(new_name)));
}

net::awaitable<SshResult<util::Json>> ssh_remove(lib::Context ctx, std::string session_id, std::string parent,
                                                 std::string name, std::optional<bool> recursive) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  auto browser = co_await sftp_for_session(ctx.state, who->owner, who->session_id);
  if (!browser) co_return util::err(browser.error());
  // The browser is fetched before the path is joined, so a session that is not ready is reported
  // ahead of an invalid parent or name.
  auto target = sftp::join_remote(parent, name);
  if (!target) co_return util::err(SshError::sftp(target.error()));
  // An omitted recursive flag means false.
  co_return null_or(co_await (*browser)->remove_confirmed(std::move(*target), recursive.value_or(false)));
}

net::awaitable<SshResult<util::Json>> ssh_list_local_directory(lib::Context ctx, std::string session_id,
                                                               std::optional<std::string> path,
                                                               std::optional<std::uint64_t> cursor) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // The local pane still needs the session connected; any other state answers "wrong_session".
  auto connected = co_await require_connected_session(ctx.state.sessions, who->owner, who->session_id);
  if (!connected) co_return util::err(connected.error());
  std::optional<std::filesystem::path> home;
  // When the shell reports no home folder, resolve_local_path receives an empty optional.
  if (auto h = ctx.shell.home_dir()) home = std::move(*h);
  auto resolved = local::resolve_local_path(path, home);
  // Any resolution failure is reported as Io, whatever its cause.
  if (!resolved) co_return util::err(SshError::local(local::LocalError::Io));
  // A named job: g++ 12 destroys a capturing lambda twice when it is a temporary
  // inside a co_await expression.
  auto list = [folder = std::move(*resolved), cursor] { return local::list_directory(folder, cursor); };
  // The result is nested: the outer layer fails when the blocking job itself did not deliver a
  // value, and the inner layer carries the listing's own LocalError.
  auto listed = co_await ctx.runtime.run_blocking(std::move(list));
  // An outer failure is reported as Io, while an inner one keeps its specific LocalError.
  if (!listed) co_return util::err(SshError::local(local::LocalError::Io));
  if (!*listed) co_return util::err(SshError::local(listed->error()));
  co_return (*listed)->to_json();
}

// Each handler's argument names match its lambda's parameters in order. The lambdas only forward
// to the command functions and convert the result with to_reply.
void register_sftp_commands(lib::Dispatcher& d) {
  d.async("ssh_list_directory", {"sessionId", "path", "cursor"},
          [](lib::Context ctx, std::string id, std::string path,
             std::optional<std::string> cursor) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_list_directory(ctx, std::move(id), std::move(path), std::move(cursor)));
          });
  d.async("ssh_make_directory", {"sessionId", "parent", "name"},
          [](lib::Context ctx, std::string id, std::string parent, std::string name) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_make_directory(ctx, std::move(id), std::move(parent), std::move(name)));
          });
  d.async("ssh_rename", {"sessionId", "parent", "oldName", "newName"},
          [](lib::Context ctx, std::string id, std::string parent, std::string old_name,
             std::string new_name) -> net::awaitable<lib::Reply> {
            co_return to_reply(
                co_await ssh_rename(ctx, std::move(id), std::move(parent), std::move(old_name), std::move(new_name)));
          });
  d.async("ssh_remove", {"sessionId", "parent", "name", "recursive"},
          [](lib::Context ctx, std::string id, std::string parent, std::string name,
             std::optional<bool> recursive) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_remove(ctx, std::move(id), std::move(parent), std::move(name), recursive));
          });
  d.async("ssh_list_local_directory", {"sessionId", "path", "cursor"},
          [](lib::Context ctx, std::string id, std::optional<std::string> path,
             std::optional<std::uint64_t> cursor) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_list_local_directory(ctx, std::move(id), std::move(path), cursor));
          });
}

}  // namespace ssh::commands
