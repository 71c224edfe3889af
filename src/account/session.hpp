#pragma once
// The configuration caches, the snapshot slot with its "account-updated" event, and
// the end of the local session. All calls are synchronous and short; the account
// operations call them while they hold state::AppState::account_lock. Each takes only
// the plain locks it names, never across a wait.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/records.hpp"
#include "platform/shell.hpp"
#include "util/result.hpp"

namespace state {
class AppState;
}

namespace account {

inline constexpr std::string_view kUpdatedEvent = "account-updated";

// "account_config:{id}", or "guest_config" without a user id.
std::string cache_key(std::optional<std::int64_t> user_id);

// The user's cache (store lock only). Nothing stored: the default configuration and
// no pending changes. A stored value that does not read fails with the reader's text.
util::Result<Cache> read_cache(state::AppState& state, std::optional<std::int64_t> user_id);

// Replaces the user's cache (store lock only).
util::Status write_cache(state::AppState& state, std::optional<std::int64_t> user_id, const Cache& cache);

// The stored "account_user_id" when it is a whole signed 64-bit decimal; otherwise
// (missing, unreadable, malformed) none.
std::optional<std::int64_t> owner(state::AppState& state);

// A strict signed 64-bit decimal: optional sign, digits, nothing else.
std::optional<std::int64_t> parse_user_id(std::string_view text);

// The snapshot of `user_id`'s cache with the given status word.
util::Result<Snapshot> snapshot(state::AppState& state, std::string_view status, std::optional<std::int64_t> user_id);

// Stores the snapshot in the slot, then sends "account-updated" to every window.
void publish(platform::Shell& shell, state::AppState& state, const Snapshot& snap);

// Ends the local session: empties the snapshot slot, deletes the session keys from the
// store, removes the token from the keychain (a refusal is no failure: the stored user
// id is what makes a session), then clears the client's token, the logged-in flag and
// the record key. The configuration caches stay.
// Blocks on the keychain: call it from the blocking pool.
util::Status clear_session(state::AppState& state);

}  // namespace account
