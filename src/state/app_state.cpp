/*
 * Builds the application state and holds its locked accessors. new_in opens the store, picks a
 * keychain, constructs the state and restores the bearer token. The sync-session calls take
 * sync_key's lock before client's. The SSH owner calls keep a map from window label to uuid, and
 * releasing an owner also cancels its host-key questions.
 */
#include "state/app_state.hpp"

#include "crash/panic.hpp"
#include "util/startup_trace.hpp"

namespace state {

AppState::AppState(store::Store s, std::filesystem::path data_dir, Options options)
    : store(std::move(s)),
      host_trust(ssh::known_hosts::HostTrustRegistry::make(data_dir / "ssh" / "known-hosts.json")),
      ssh_keepalive(options.ssh_keepalive),
      ssh_auth_timeout(options.ssh_auth_timeout),
      keychain(std::move(options.keychain)),
      capture_upstream_trust_pem(std::move(options.capture_upstream_trust_pem)),
      capture_limits(options.capture_limits),
      data_dir_(std::move(data_dir)),
      clock_(std::move(options.clock)) {
  // An empty base URL leaves the client's default in place.
  if (!options.account_base_url.empty())
    client.lock_or_panic("client lock poisoned")->base_url = options.account_base_url;
}

std::unique_ptr<AppState> AppState::new_in(const std::string& database_path, const std::filesystem::path& data_dir,
                                           Options options) {
  auto opened = store::Store::open(database_path);
  if (!opened) crash::panic("open local db: " + opened.error());
  util::startup_mark("store opened");
  if (!options.keychain) options.keychain = platform::make_default_keychain();
  std::unique_ptr<AppState> state(new AppState(std::move(*opened), data_dir, std::move(options)));
  const auto& keychain = state->keychain;
  // The stored user id marks a session; a token without one was left behind by a keychain
  // that refused to remove it when the session ended, and must not bring it back.
  auto user_id = state->store.lock_or_panic("store lock poisoned")->get_meta("account_user_id");
  // There are three cases here. A stored user id loads the token into the client. A successful
  // read that finds no id removes the token, and a failed removal is ignored. A failed read of the
  // id leaves the token in the keychain but unused.
  if (auto token = keychain->read(account::kTokenService, account::kTokenAccount); token && *token) {
    if (user_id && *user_id) {
      state->client.lock_or_panic("client lock poisoned")->token = std::move(**token);
    } else if (user_id) {
      (void)keychain->remove(account::kTokenService, account::kTokenAccount);
    }
  }
  util::startup_mark("keychain read");
  return state;
}

bool AppState::is_logged_in() { return *logged_in.lock_or_panic("logged-in lock poisoned"); }

http::Client AppState::client_copy() { return *client.lock_or_panic("client lock poisoned"); }

std::optional<AppState::SyncSession> AppState::sync_session() {
  auto key = sync_key.lock_or_panic("sync key lock poisoned");
  std::optional<SyncSession> out;
  if (!*key) return out;
  // Built in place: a temporary session would leave the key in this frame's stack.
  out.emplace();
  out->key = **key;
  out->client = *client.lock_or_panic("client lock poisoned");
  out->account = sync_account_;
  return out;
}

void AppState::install_sync_session(http::Client new_client, crypto::RecordKey key, std::string account) {
  // sync_key's lock is held for the whole swap, so sync_session never sees the new client paired
  // with the old key or account.
  auto held = sync_key.lock_or_panic("sync key lock poisoned");
  *client.lock_or_panic("client lock poisoned") = std::move(new_client);
  *held = std::move(key);
  sync_account_ = std::move(account);
}

void AppState::replace_token(std::string token) {
  auto held = sync_key.lock_or_panic("sync key lock poisoned");
  client.lock_or_panic("client lock poisoned")->token = std::move(token);
  // The key is dropped under the same lock, so no reader can pair the new token with the previous
  // session's key.
  held->reset();
}

ssh::known_hosts::HostOwner AppState::ssh_owner_for_window(const std::string& window_label) {
  auto owners = ssh_owners_.lock_or_panic("ssh owner lock poisoned");
  // A nil uuid is put in first, so a fresh v4 id is drawn only for a new label. Later calls return
  // the same owner until release_ssh_owner erases it.
  auto [it, inserted] = owners->try_emplace(window_label, util::Uuid{});
  if (inserted) it->second = util::Uuid::v4();
  return {window_label, it->second};
}

std::optional<ssh::known_hosts::HostOwner> AppState::release_ssh_owner(const std::string& window_label) {
  std::optional<ssh::known_hosts::HostOwner> owner;
  {
    auto owners = ssh_owners_.lock_or_panic("ssh owner lock poisoned");
    auto it = owners->find(window_label);
    if (it == owners->end()) return std::nullopt;
    owner = ssh::known_hosts::HostOwner{window_label, it->second};
    owners->erase(it);
  }
  // Outside the owner-map lock: the registry takes its own.
  host_trust->cancel_owner(*owner);
  return owner;
}

}  // namespace state
