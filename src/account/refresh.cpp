/*
 * Runs the account refresh against the server and the gated account commands built on it. refresh
 * checks the token with /accounts/me and stores the user id. sync_config then merges pending
 * preference changes into the server's configuration, and the result is written back to the
 * per-user cache; request errors become status words. account_snapshot, set_preference and logout
 * take the account gate and publish what they produce, while clear_session_blocking runs the
 * session teardown on the blocking pool.
 */
#include "account/refresh.hpp"

#include "account/session.hpp"
#include "state/app_state.hpp"

namespace account {
namespace {

using util::Json;

// Accepts signed integers and unsigned ones up to INT64_MAX; 9223372036854775808, a string or a
// float gives none, which refresh reports as "invalid user id".
std::optional<std::int64_t> user_id_of(const Json& me) {
  if (!me.is_object()) return std::nullopt;
  auto it = me.find("user_id");
  if (it == me.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

// GET and (with pending changes) PUT of the configuration; answers the cache to store
// or the step's error text.
net::awaitable<util::Result<Cache>> sync_config(platform::Runtime& runtime, const http::Client& client, Cache cache) {
  auto answer = co_await client.account_request(runtime, http::Method::kGet, "/accounts/config");
  if (!answer) co_return util::err(std::move(answer).error());
  // Without a "config" object the merge target is null, which the check below rejects.
  Json merged = answer->is_object() && answer->contains("config") ? (*answer)["config"] : Json(nullptr);
  if (!merged.is_object() || !merged.contains("preferences") || !merged["preferences"].is_object()) {
    co_return util::err(std::string("invalid preferences"));
  }
  // Local pending values overwrite the server's: if the server has focus false and pending has
  // focus true, both the decoded config and the PUT body get true.
  for (const auto& [key, value] : cache.pending) merged["preferences"][key] = value;
  auto config = record::decode<Config>(merged);
  if (!config) co_return util::err(std::string("invalid config"));
  if (!cache.pending.empty()) {
    auto put = co_await client.account_request(runtime, http::Method::kPut, "/accounts/config", merged);
    if (!put) co_return util::err(std::move(put).error());
  }
  // Pending is cleared only after any PUT has succeeded, so a failed request keeps the changes for
  // the next refresh.
  cache.config = std::move(*config);
  cache.pending.clear();
  co_return cache;
}

net::awaitable<util::Result<Snapshot>> expire(platform::Runtime& runtime, state::AppState& state) {
  auto cleared = co_await clear_session_blocking(runtime, state);
  if (!cleared) co_return util::err(std::move(cleared).error());
  // With the session gone, the snapshot reads the guest cache, since no user id is passed.
  co_return snapshot(state, "expired", std::nullopt);
}

}  // namespace

net::awaitable<util::Status> clear_session_blocking(platform::Runtime& runtime, state::AppState& state) {
  auto job = [&state] { return clear_session(state); };
  auto done = co_await runtime.run_blocking(std::move(job));
  if (!done) co_return util::err(std::move(done).error());
  co_return std::move(*done);
}

net::awaitable<util::Result<Snapshot>> refresh(platform::Runtime& runtime, state::AppState& state) {
  const http::Client client = state.client_copy();
  if (!client.token) co_return snapshot(state, "guest", std::nullopt);

  auto me = co_await client.account_request(runtime, http::Method::kGet, "/accounts/me");
  if (!me) {
    // A 401 means the server rejected the token, so the session is ended. Any other failure keeps
    // the session and reports offline with the stored user id.
    if (me.error() == "401") {
      auto expired = co_await expire(runtime, state);
      co_return expired;
    }
    co_return snapshot(state, "offline", owner(state));
  }
  auto user_id = user_id_of(*me);
  if (!user_id) co_return util::err(std::string("invalid user id"));
  {
    auto store = state.store.lock_or_panic("store lock poisoned");
    if (auto saved = store->set_meta("account_user_id", std::to_string(*user_id)); !saved) {
      co_return util::err(std::move(saved).error());
    }
  }
  *state.logged_in.lock_or_panic("logged-in lock poisoned") = true;

  auto cache = read_cache(state, user_id);
  if (!cache) co_return util::err(std::move(cache).error());
  auto synced = co_await sync_config(runtime, client, std::move(*cache));
  if (!synced) {
    if (synced.error() == "401") {
      auto expired = co_await expire(runtime, state);
      co_return expired;
    }
    co_return snapshot(state, "offline", user_id);
  }
  if (auto written = write_cache(state, user_id, *synced); !written) co_return util::err(std::move(written).error());
  co_return snapshot(state, "authenticated", user_id);
}

net::awaitable<util::Result<Snapshot>> account_snapshot(lib::Context ctx, bool force) {
  auto gate = co_await ctx.state.account_lock.lock();
  if (!force) {
    // The guard is a temporary, so the snapshot lock is released as soon as the copy is taken.
    std::optional<Snapshot> cached = *ctx.state.snapshot.lock_or_panic("snapshot lock poisoned");
    if (cached) co_return std::move(*cached);
  }
  auto fresh = co_await refresh(ctx.runtime, ctx.state);
  // A failed refresh is not published, which leaves the slot's previous snapshot in place.
  if (!fresh) co_return fresh;
  publish(ctx.shell, ctx.state, *fresh);
  co_return fresh;
}

net::awaitable<util::Result<Snapshot>> set_preference(lib::Context ctx, std::string key, bool value) {
  auto gate = co_await ctx.state.account_lock.lock();
  if (key != kFocusMode && key != kTypewriterMode) co_return util::err(std::string("unknown preference"));

  // A stored owner is used only while a token is held. Otherwise, or when no owner is stored, the
  // change goes to the guest cache and nothing is queued.
  const bool has_token = ctx.state.client_copy().token.has_value();
  const std::optional<std::int64_t> user_id = has_token ? owner(ctx.state) : std::nullopt;
  auto cache = read_cache(ctx.state, user_id);
  if (!cache) co_return util::err(std::move(cache).error());
  (key == kFocusMode ? cache->config.preferences.markdown_focus_mode
                     : cache->config.preferences.markdown_typewriter_mode) = value;
  // If user 42 sets focus mode to true, pending {"markdown_focus_mode": true} is stored under
  // account_config:42. The immediate snapshot then shows syncing with pending true before refresh
  // sends the change.
  if (user_id) cache->pending[key] = Json(value);
  if (auto written = write_cache(ctx.state, user_id, *cache); !written) {
    co_return util::err(std::move(written).error());
  }
  auto immediate = snapshot(ctx.state, user_id ? "syncing" : "guest", user_id);
  if (!immediate) co_return immediate;
  publish(ctx.shell, ctx.state, *immediate);

  auto fresh = co_await refresh(ctx.runtime, ctx.state);
  if (!fresh) co_return fresh;
  publish(ctx.shell, ctx.state, *fresh);
  co_return fresh;
}

net::awaitable<util::Result<Snapshot>> logout(lib::Context ctx) {
  auto gate = co_await ctx.state.account_lock.lock();
  const http::Client client = ctx.state.client_copy();
  util::Status told;
  if (client.token) {
    auto answer = co_await client.account_request(ctx.runtime, http::Method::kPost, "/accounts/logout");
    if (!answer) told = util::err(std::move(answer).error());
  }
  auto cleared = co_await clear_session_blocking(ctx.runtime, ctx.state);
  if (!cleared) co_return util::err(std::move(cleared).error());
  // told stays ok when no token was held or when the server accepted. A 401 also counts as
  // reached, since the server holds no session for that token.
  const bool reached = told || told.error() == "401";
  auto snap = snapshot(ctx.state, reached ? "guest" : "signed_out_offline", std::nullopt);
  if (!snap) co_return snap;
  publish(ctx.shell, ctx.state, *snap);
  co_return snap;
}

}  // namespace account
