/*
 * Registers the account commands with the dispatcher, binding each command name and its argument
 * names to a handler. The gated account operations answer a util::Result<Snapshot>, which reply_of
 * turns into the snapshot's JSON or an error text. The sign-in and sync-account handlers already
 * answer a lib::Reply and are passed through unchanged.
 */
#include "account/commands.hpp"

#include "account/refresh.hpp"
#include "account/sign_in.hpp"
#include "account/sync_account.hpp"
#include "record/secret_value.hpp"
#include "state/app_state.hpp"

namespace account {
namespace {

// A failed result becomes a text error carrying its message, and a snapshot becomes its JSON form.
lib::Reply reply_of(util::Result<Snapshot> snap) {
  if (!snap) return lib::text_error(std::move(snap).error());
  return snap->to_json();
}

}  // namespace

void register_commands(lib::Dispatcher& dispatcher) {
  // Runs synchronously and answers the logged-in flag straight from the state, without the account
  // gate or any request.
  dispatcher.sync("is_logged_in", {},
                  [](lib::Context& ctx) -> lib::Reply { return util::Json(ctx.state.is_logged_in()); });
  dispatcher.async("account_snapshot", {"force"},
                   [](lib::Context ctx, std::optional<bool> force) -> net::awaitable<lib::Reply> {
                     // A missing "force" argument means false, so the cached snapshot is answered
                     // when there is one.
                     co_return reply_of(co_await account_snapshot(ctx, force.value_or(false)));
                   });
  dispatcher.async("set_preference", {"key", "value"},
                   [](lib::Context ctx, std::string key, bool value) -> net::awaitable<lib::Reply> {
                     co_return reply_of(co_await set_preference(ctx, std::move(key), value));
                   });
  dispatcher.async("logout", {},
                   [](lib::Context ctx) -> net::awaitable<lib::Reply> { co_return reply_of(co_await logout(ctx)); });
  // These handlers are not coroutines themselves: they return the coroutine that send_code and the
  // sign-in functions start, and that coroutine's frame takes ownership of the moved arguments.
  dispatcher.async("send_code", {"phone"}, [](lib::Context ctx, std::string phone) -> net::awaitable<lib::Reply> {
    return send_code(ctx, std::move(phone));
  });
  dispatcher.async("verify_code", {"phone", "code"},
                   [](lib::Context ctx, std::string phone, std::string code) -> net::awaitable<lib::Reply> {
                     return verify_code(ctx, std::move(phone), std::move(code));
                   });
  dispatcher.async("review_login", {"email", "password"},
                   [](lib::Context ctx, std::string email, util::Secret password) -> net::awaitable<lib::Reply> {
                     return review_login(ctx, std::move(email), std::move(password));
                   });
  dispatcher.sync("lock", {}, [](lib::Context& ctx) -> lib::Reply { return lock(ctx); });
  // serverUrl is decoded (and so required) but not used.
  dispatcher.async("unlock", {"email", "password", "serverUrl"},
                   [](lib::Context ctx, std::string email, util::Secret password,
                      std::string /*server_url*/) -> net::awaitable<lib::Reply> {
                     return unlock(std::move(ctx), std::move(email), std::move(password));
                   });
  dispatcher.async("signup", {"email", "password", "serverUrl"},
                   [](lib::Context ctx, std::string email, util::Secret password,
                      std::string /*server_url*/) -> net::awaitable<lib::Reply> {
                     return signup(std::move(ctx), std::move(email), std::move(password));
                   });
}

}  // namespace account
