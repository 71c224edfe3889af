#pragma once
// The sync account: `signup` and `unlock` derive the login proof and the record key
// from the password, send only the proof, and once the server accepts it replace the
// whole session (the previous one is cleared: snapshot, stored session keys, token,
// logged-in flag, record key) with the new token and key. The store's records and sync
// watermarks become the account's own (another account's are set aside; an unclaimed
// store's become this one's), so nothing of one account is listed, pushed or pulled
// into under another. Both hold state::AppState::account_lock from start to answer.
// The token lives only in memory.
// The password is wiped as soon as the key and the login proof are derived from it, and
// the proof as soon as the server has answered it.
// `lock` forgets the key and takes no gate.
//
// The `serverUrl` argument is accepted and not used: requests go to the state's own
// account server.

#include <string>

#include "lib/dispatcher.hpp"
#include "util/secret.hpp"

namespace account {

namespace net = boost::asio;

// {"user_id": n}, or the signup request's or session clearing's text.
net::awaitable<lib::Reply> signup(lib::Context ctx, std::string email, util::Secret password);
// true once signed in and unlocked; then pulls with the new key (a failed pull is
// answered with its text but leaves the account unlocked).
net::awaitable<lib::Reply> unlock(lib::Context ctx, std::string email, util::Secret password);
// Drops the record key; never fails.
lib::Reply lock(lib::Context& ctx);

}  // namespace account
