#pragma once
// The network half of a sync: pushes the pending records and pulls what changed, each
// cut into bounded pieces with an engine step (under the store lock) between requests.
// Shared by sync_now and unlock.
//
// Runs on the calling task; the store lock is taken for one step at a time on the
// blocking pool (sync/steps.hpp), never across a request.

#include <cstddef>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "http/client.hpp"
#include "platform/runtime.hpp"
#include "state/app_state.hpp"
#include "store/store.hpp"
#include "sync/engine.hpp"
#include "util/result.hpp"

namespace record_sync {

// A push body stays under this size unless one record alone is larger; such a record
// goes alone, so a record the server refuses never holds up the others.
inline constexpr std::size_t kPushBatchBytes = 4 * 1024 * 1024;
// Pulled entries are written in steps of at most this many sealed bytes (or
// kPullBatchEntries entries), each one transaction, so other commands get the store
// between steps.
inline constexpr std::size_t kPullBatchBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kPullBatchEntries = 500;

struct PushOutcome {
  std::size_t pushed = 0;  // copies the server accepted
  // Records the server refused to take even alone (too large for it); left unsynced.
  std::vector<store::PendingPush> too_big;
};

// Pushes every pending record of `account`. Fails with the first failing request's
// text (pieces pushed before it stay recorded) or kAccountChanged.
boost::asio::awaitable<util::Result<PushOutcome>> push_pending(platform::Runtime& runtime, state::AppState& state,
                                                       const std::string& account, const crypto::RecordKey& key,
                                                       const http::Client& client);

// Pulls from "last_sync" and applies the answer; "last_sync" moves only once every
// entry is applied.
boost::asio::awaitable<util::Result<PullOutcome>> pull_and_apply(platform::Runtime& runtime, state::AppState& state,
                                                         const std::string& account, const crypto::RecordKey& key,
                                                         const http::Client& client);

}  // namespace record_sync
