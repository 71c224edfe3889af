#include "account/sync_account.hpp"

#include "account/session.hpp"
#include "state/app_state.hpp"
#include "sync/exchange.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/secret.hpp"

namespace account {
namespace {

using util::Json;

// The state's account server, without the current session's token: the requests of a
// new session carry none.
http::Client tokenless(state::AppState& state) {
  http::Client client = state.client_copy();
  client.clear_token();
  return client;
}

net::awaitable<util::Result<crypto::DerivedKeys>> derive(lib::Context& ctx, const util::Secret& password,
                                                         std::vector<std::uint8_t> salt) {
  // 19 MiB and tens of milliseconds: not on a runtime worker.
  auto job = [&password, salt = std::move(salt)] { return crypto::derive_keys(password.view(), salt); };
  auto keys = co_await ctx.runtime.run_blocking(std::move(job));
  if (!keys) co_return util::err(std::move(keys).error());
  co_return std::move(*keys);
}

// Ends the previous session and makes `account`'s records the store's current ones, so
// that nothing of another account is shown, pushed or pulled into from now on.
net::awaitable<util::Status> end_previous_session(lib::Context& ctx, const std::string& account) {
  // Blocks on the keychain and on SQLite.
  auto job = [&state = ctx.state, &account]() -> util::Status {
    if (auto cleared = clear_session(state); !cleared) return cleared;
    return state.store.lock_or_panic("store lock poisoned")->use_account(account);
  };
  auto ended = co_await ctx.runtime.run_blocking(std::move(job));
  if (!ended) co_return util::err(std::move(ended).error());
  co_return std::move(*ended);
}

// The sync account's name in the store.
std::string account_of(const http::AuthResp& auth) { return std::to_string(auth.user_id); }

}  // namespace

net::awaitable<lib::Reply> signup(lib::Context ctx, std::string email, util::Secret password) {
  auto gate = co_await ctx.state.account_lock.lock();
  std::vector<std::uint8_t> salt(16);
  util::random_bytes(salt.data(), salt.size());
  const std::string salt_hex = util::to_hex(salt.data(), salt.size());
  auto keys = co_await derive(ctx, password, std::move(salt));
  // The key and the proof are all that is needed of it from here.
  password = util::Secret();
  if (!keys) co_return lib::text_error(std::move(keys).error());

  http::Client client = tokenless(ctx.state);
  // The request takes its own copy and wipes it once written into the body.
  auto auth = co_await client.signup(ctx.runtime, email, salt_hex, keys->login_proof);
  // Answered: the proof would log in on its own, so it goes now, whatever the answer.
  util::wipe_string(keys->login_proof);
  if (!auth) co_return lib::text_error(std::move(auth).error());

  const std::string account = account_of(*auth);
  auto ended = co_await end_previous_session(ctx, account);
  if (!ended) co_return lib::text_error(std::move(ended).error());
  client.token = auth->token;
  ctx.state.install_sync_session(std::move(client), keys->record_key, account);
  (void)ctx.state.store.lock_or_panic("store lock poisoned")->set_meta("email", email);
  Json answer = Json::object();
  answer["user_id"] = auth->user_id;
  co_return answer;
}

net::awaitable<lib::Reply> unlock(lib::Context ctx, std::string email, util::Secret password) {
  auto gate = co_await ctx.state.account_lock.lock();
  http::Client client = tokenless(ctx.state);
  auto salt_text = co_await client.get_salt(ctx.runtime, email);
  if (!salt_text) co_return lib::text_error(std::move(salt_text).error());
  auto salt = util::from_hex(*salt_text);
  if (!salt) co_return lib::text_error(std::move(salt).error());
  // A salt under 8 bytes fails here, before anything is sent or changed.
  auto keys = co_await derive(ctx, password, std::move(*salt));
  password = util::Secret();
  if (!keys) co_return lib::text_error(std::move(keys).error());

  auto auth = co_await client.login(ctx.runtime, email, keys->login_proof);
  util::wipe_string(keys->login_proof);
  if (!auth) co_return lib::text_error(std::move(auth).error());

  const std::string account = account_of(*auth);
  auto ended = co_await end_previous_session(ctx, account);
  if (!ended) co_return lib::text_error(std::move(ended).error());
  client.token = auth->token;
  ctx.state.install_sync_session(client, keys->record_key, account);

  auto applied = co_await record_sync::pull_and_apply(ctx.runtime, ctx.state, account, keys->record_key, client);
  if (!applied) co_return lib::text_error(std::move(applied).error());
  co_return Json(true);
}

lib::Reply lock(lib::Context& ctx) {
  // A broken key lock has nothing left to forget that anyone could read.
  if (auto key = ctx.state.sync_key.lock()) (*key)->reset();
  return Json(nullptr);
}

}  // namespace account
