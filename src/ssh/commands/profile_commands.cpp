/*
 * Reads and changes the saved SSH connection profiles and the secrets kept for them in the
 * credential store. Each change holds the config gate from load to save: it loads the whole list
 * from connections.json, edits it in memory and writes the whole list back, so two changes never
 * interleave. change_profile does the shared part (parse the id, take the gate, find the profile)
 * before running the command's own edit, and keychain work happens inside the gate, before the
 * file is saved.
 */
#include "ssh/commands/profile_commands.hpp"

#include <algorithm>

#include "ssh/commands/config_gate.hpp"
#include "ssh/config/connections_file.hpp"
#include "ssh/config/profiles.hpp"

namespace ssh::commands {
namespace {

using config::SshConnection;
using Profiles = std::vector<SshConnection>;

// Every failure comes back as a config error: either the path's own error or the loader's text
// wrapped.
SshResult<Profiles> load(const platform::Shell& shell) {
  auto path = connections_path(shell);
  if (!path) return util::err(std::move(path).error());
  auto list = config::load_connections(*path);
  if (!list) return util::err(SshError::config(list.error()));
  return std::move(*list);
}

SshResult<> save(const platform::Shell& shell, const Profiles& list) {
  auto path = connections_path(shell);
  if (!path) return util::err(std::move(path).error());
  if (auto saved = config::save_connections(*path, list); !saved) return util::err(SshError::config(saved.error()));
  return {};
}

// Answers the index of the first profile with `id`, or the config error "连接不存在".
SshResult<std::size_t> find(const Profiles& list, const util::Uuid& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const SshConnection& c) { return c.id == id; });
  if (it == list.end()) return util::err(SshError::config("连接不存在"));
  return static_cast<std::size_t>(it - list.begin());
}

// Parses the id, takes the configuration gate, loads the list and finds the profile,
// then runs `change(list, index)` with the gate still held.
template <class F>
SshResult<util::Json> change_profile(const platform::Shell& shell, std::string_view connection_id, F change) {
  auto id = parse_id(connection_id);
  if (!id) return util::err(std::move(id).error());
  // The id is parsed before the gate is taken, so a malformed id fails without waiting on the
  // lock. `gate` lives until the function returns, so `change` runs while the gate is held.
  auto gate = take_config_gate();
  if (!gate) return util::err(std::move(gate).error());
  auto list = load(shell);
  if (!list) return util::err(std::move(list).error());
  auto at = find(*list, *id);
  if (!at) return util::err(std::move(at).error());
  return change(*list, *at);
}

// Saves the list and answers the changed profile.
SshResult<util::Json> save_answering(const platform::Shell& shell, const Profiles& list, const SshConnection& changed) {
  // A failed save answers only the error, and the changed profile is not returned, even though the
  // in-memory list already holds it.
  if (auto saved = save(shell, list); !saved) return util::err(std::move(saved).error());
  return config::to_json(changed);
}

util::Json to_array(const Profiles& list) {
  util::Json out = util::Json::array();
  for (const auto& c : list) out.push_back(config::to_json(c));
  return out;
}

}  // namespace

SshResult<util::Json> ssh_list_connections(const platform::Shell& shell) {
  // Listing takes the gate too, so it never reads between another command's load and save.
  auto gate = take_config_gate();
  if (!gate) return util::err(std::move(gate).error());
  auto list = load(shell);
  if (!list) return util::err(std::move(list).error());
  return to_array(*list);
}

SshResult<util::Json> ssh_save_connection(const platform::Shell& shell, SshConnection connection) {
  auto gate = take_config_gate();
  if (!gate) return util::err(std::move(gate).error());
  auto list = load(shell);
  if (!list) return util::err(std::move(list).error());
  // upsert_connection answers the new list and the stored profile as a pair, and both go on to
  // save_answering.
  auto changed = config::upsert_connection(*list, std::move(connection));
  if (!changed) return util::err(SshError::config(changed.error()));
  return save_answering(shell, changed->first, changed->second);
}

SshResult<util::Json> ssh_duplicate_connection(const platform::Shell& shell, std::string_view connection_id) {
  return change_profile(shell, connection_id, [&](Profiles& list, std::size_t at) -> SshResult<util::Json> {
    // The copy made by duplicate_connection is upserted into the list the same way as a newly
    // saved connection.
    auto changed = config::upsert_connection(list, config::duplicate_connection(list[at]));
    if (!changed) return util::err(SshError::config(changed.error()));
    return save_answering(shell, changed->first, changed->second);
  });
}

SshResult<util::Json> ssh_delete_connection(const platform::Shell& shell, CredentialStore& store,
                                            std::string_view connection_id) {
  return change_profile(shell, connection_id, [&](Profiles& list, std::size_t at) -> SshResult<util::Json> {
    const util::Uuid id = list[at].id;
    // Secrets are cleared first. If that fails, the profile stays in the file; if the later save
    // fails, the secrets are already gone while the profile remains.
    if (auto cleared = credentials::clear_credentials(store, id); !cleared) {
      return util::err(SshError::credential(cleared.error()));
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    if (auto saved = save(shell, list); !saved) return util::err(std::move(saved).error());
    return util::Json(nullptr);
  });
}

SshResult<util::Json> ssh_read_credential(std::string_view window, const platform::Shell& shell, CredentialStore& store,
                                          std::string_view connection_id, config::SshAuth auth) {
  // Of this file's commands, only this one checks the calling window.
  if (auto ok = require_ssh_window(window); !ok) return util::err(std::move(ok).error());
  auto id = parse_id(connection_id);
  if (!id) return util::err(std::move(id).error());
  // Without the gate: the file is only ever replaced whole.
  auto list = load(shell);
  if (!list) return util::err(std::move(list).error());
  // The profile must still be in the file before its secret is read, so a secret left behind by a
  // deleted connection is not answered.
  if (auto at = find(*list, *id); !at) return util::err(std::move(at).error());
  auto secret = credentials::read_credential(store, *id, auth);
  if (!secret) return util::err(SshError::credential(secret.error()));
  return util::Json(std::string(secret->view()));
}

SshResult<util::Json> ssh_save_credential(const platform::Shell& shell, CredentialStore& store,
                                          std::string_view connection_id, std::string&& secret_text) {
  // The text moves into a Secret before the id is parsed, so it is held there whatever the
  // outcome.
  credentials::Secret secret(std::move(secret_text));
  return change_profile(shell, connection_id, [&](Profiles& list, std::size_t at) -> SshResult<util::Json> {
    SshConnection& profile = list[at];
    if (auto saved = credentials::save_credential(store, profile.id, profile.auth, secret.view()); !saved) {
      return util::err(SshError::credential(saved.error()));
    }
    // credential_saved is set only after the store accepts the secret, and it reaches the file
    // through save_answering.
    profile.credential_saved = true;
    return save_answering(shell, list, profile);
  });
}

SshResult<util::Json> ssh_clear_credential(const platform::Shell& shell, CredentialStore& store,
                                           std::string_view connection_id) {
  return change_profile(shell, connection_id, [&](Profiles& list, std::size_t at) -> SshResult<util::Json> {
    if (auto cleared = credentials::clear_credentials(store, list[at].id); !cleared) {
      return util::err(SshError::credential(cleared.error()));
    }
    // The flag is cleared only once the store has dropped the secrets, and then the list is saved.
    list[at].credential_saved = false;
    if (auto saved = save(shell, list); !saved) return util::err(std::move(saved).error());
    return util::Json(nullptr);
  });
}

// Asks only the store, under the account for (id, auth): it takes no gate, reads no file and does
// not check that the profile exists.
SshResult<util::Json> ssh_credential_status(CredentialStore& store, std::string_view connection_id,
                                            config::SshAuth auth) {
  auto id = parse_id(connection_id);
  if (!id) return util::err(std::move(id).error());
  auto found = store.contains(credentials::account_for(*id, auth));
  if (!found) return util::err(SshError::credential(found.error()));
  return util::Json(*found);
}

}  // namespace ssh::commands
