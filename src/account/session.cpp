/*
 * Reads and writes the per-user configuration caches in the store's meta table, parses the stored
 * owner id, and builds and publishes snapshots from those caches. snapshot reads the cache of the
 * given user id, and publish stores the result in the shared slot and emits it. clear_session
 * tears down the store rows, the keychain token and the in-memory session state that sign-in set
 * up.
 */
#include "account/session.hpp"

#include <charconv>

#include "state/app_state.hpp"

namespace account {

std::string cache_key(std::optional<std::int64_t> user_id) {
  return user_id ? "account_config:" + std::to_string(*user_id) : std::string("guest_config");
}

util::Result<Cache> read_cache(state::AppState& state, std::optional<std::int64_t> user_id) {
  // Starts as an empty value so the result can be assigned inside the block, with the store lock
  // held only for the read.
  util::Result<std::optional<std::string>> stored = std::optional<std::string>();
  {
    auto store = state.store.lock_or_panic("store lock poisoned");
    stored = store->get_meta(cache_key(user_id));
  }
  if (!stored) return util::err(std::move(stored).error());
  if (!*stored) return Cache{};
  return record::decode_text<Cache>(**stored);
}

util::Status write_cache(state::AppState& state, std::optional<std::int64_t> user_id, const Cache& cache) {
  auto store = state.store.lock_or_panic("store lock poisoned");
  return store->set_meta(cache_key(user_id), util::dump_compact(cache.to_json()));
}

std::optional<std::int64_t> parse_user_id(std::string_view text) {
  std::string_view number = text;  // what from_chars reads: digits, with the minus kept
  // std::from_chars rejects a leading '+', so it is stripped from number, while text loses any
  // sign so that the loop checks digits only. For example, "-12" reads -12 and "+7" reads 7, while
  // "+-3" and "" give none.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '+') number.remove_prefix(1);
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Out-of-range values fail here: "9223372036854775808" gives none.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> owner(state::AppState& state) {
  util::Result<std::optional<std::string>> stored = std::optional<std::string>();
  {
    auto store = state.store.lock_or_panic("store lock poisoned");
    stored = store->get_meta("account_user_id");
  }
  // A store error reads the same as no stored id.
  if (!stored || !*stored) return std::nullopt;
  return parse_user_id(**stored);
}

util::Result<Snapshot> snapshot(state::AppState& state, std::string_view status, std::optional<std::int64_t> user_id) {
  auto cache = read_cache(state, user_id);
  if (!cache) return util::err(std::move(cache).error());
  return Snapshot{std::string(status), cache->config, !cache->pending.empty(), user_id, false};
}

void publish(platform::Shell& shell, state::AppState& state, const Snapshot& snap) {
  *state.snapshot.lock_or_panic("snapshot lock poisoned") = snap;
  shell.emit(kUpdatedEvent, snap.to_json());
}

util::Status clear_session(state::AppState& state) {
  state.snapshot.lock_or_panic("snapshot lock poisoned")->reset();

  // The store lock is held to the end, across the keychain call and the in-memory resets below.
  auto store = state.store.lock_or_panic("store lock poisoned");
  auto tx = store->begin();
  if (!tx) return util::err(std::move(tx).error());
  for (const char* key : {"token", "account_user_id", "phone"}) {
    if (auto done = store->delete_meta(key); !done) return done;  // the transaction rolls back
  }
  if (auto committed = tx->commit(); !committed) return committed;
  // A keychain that refuses to let go of the token must not keep the session: without
  // "account_user_id" the start-up read ignores a token left there (and removes it then).
  (void)state.keychain->remove(kTokenService, kTokenAccount);

  state.client.lock_or_panic("client lock poisoned")->clear_token();
  *state.logged_in.lock_or_panic("logged-in lock poisoned") = false;
  state.sync_key.lock_or_panic("sync key lock poisoned")->reset();
  return {};
}

}  // namespace account
