#pragma once
// Keeps the account snapshot in step with the account server, and the bodies of the
// gated account commands. Each command takes state::AppState::account_lock first and
// holds it until its answer is ready, across every request and publication; requests
// run on copies of the client, so no plain lock is held while one is under way.

#include <optional>
#include <string>

#include "account/records.hpp"
#include "lib/dispatcher.hpp"

namespace account {

namespace net = boost::asio;

// Confirms the stored session with the server and brings the configuration in step
// (pending local changes win and are sent; otherwise the server's configuration wins).
// Every request failure becomes a status word; only "invalid user id" and store
// errors fail. Does not publish. REQUIRES: the caller holds the account gate.
net::awaitable<util::Result<Snapshot>> refresh(platform::Runtime& runtime, state::AppState& state);

// The cached snapshot unless `force`; otherwise (or with nothing cached) a refresh,
// published to every window.
net::awaitable<util::Result<Snapshot>> account_snapshot(lib::Context ctx, bool force);

// Sets one Markdown preference locally (queued for the server when a user is known),
// publishes the immediate snapshot, refreshes and publishes again.
net::awaitable<util::Result<Snapshot>> set_preference(lib::Context ctx, std::string key, bool value);

// Tells the server (when a token is held), ends the local session whatever it
// answered, and publishes "guest" or "signed_out_offline".
net::awaitable<util::Result<Snapshot>> logout(lib::Context ctx);

// account::clear_session on the blocking pool (the keychain blocks).
net::awaitable<util::Status> clear_session_blocking(platform::Runtime& runtime, state::AppState& state);

}  // namespace account
