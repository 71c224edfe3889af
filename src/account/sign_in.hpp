#pragma once
// The sign-in commands' bodies. `send_code` takes no gate; `verify_code` and
// `review_login` hold state::AppState::account_lock from start to end. A successful
// sign-in empties the cached snapshot, stores the user id and the phone or e-mail in
// the meta table and the token in the keychain (one step), then gives the client its
// token (dropping any record key: it belonged to the session that ended) and sets the
// logged-in flag. None of them publishes.

#include <string>

#include "lib/dispatcher.hpp"
#include "util/secret.hpp"

namespace account {

namespace net = boost::asio;

// {retry_after, sent}, or the client's error text ("429 retry_after=60", ...).
net::awaitable<lib::Reply> send_code(lib::Context ctx, std::string phone);
// {user_id}, or the client's or the store's error text.
net::awaitable<lib::Reply> verify_code(lib::Context ctx, std::string phone, std::string code);
net::awaitable<lib::Reply> review_login(lib::Context ctx, std::string email, util::Secret password);

}  // namespace account
