#include "account/sign_in.hpp"

#include "account/records.hpp"
#include "state/app_state.hpp"

namespace account {
namespace {

using util::Json;

std::string keychain_refusal(const platform::KeychainError& e) {
  if (e.kind == platform::KeychainError::Kind::Unavailable) {
    return "signing in needs the system keychain (Secret Service) to keep the token, and none is available: " +
           e.message;
  }
  return "the system keychain (Secret Service) did not store the sign-in token: " + e.message;
}

struct NotStored {
  std::string text;
  bool token_kept = false;  // the keychain holds the new token all the same
};

// Meta rows and keychain token in one step: the token is written inside the store
// transaction, so a refused keychain leaves the meta table as it was.
util::Result<void, NotStored> store_session(state::AppState& state, const http::AuthResp& auth,
                                            const std::string& contact_key, const std::string& contact) {
  auto store = state.store.lock_or_panic("store lock poisoned");
  auto tx = store->begin();
  if (!tx) return util::err(NotStored{std::move(tx).error()});
  if (auto s = store->set_meta("account_user_id", std::to_string(auth.user_id)); !s) {
    return util::err(NotStored{std::move(s).error()});
  }
  if (auto s = store->set_meta(contact_key, contact); !s) return util::err(NotStored{std::move(s).error()});
  if (auto saved = state.keychain->write(kTokenService, kTokenAccount, auth.token); !saved) {
    return util::err(NotStored{keychain_refusal(saved.error())});
  }
  if (auto committed = tx->commit(); !committed) return util::err(NotStored{std::move(committed).error(), true});
  return {};
}

enum class Way { kPhone, kEmail };

net::awaitable<lib::Reply> sign_in(lib::Context ctx, Way way, std::string who, util::Secret secret) {
  auto gate = co_await ctx.state.account_lock.lock();
  const http::Client client = ctx.state.client_copy();
  // One awaitable, awaited outside any conditional expression: g++ 12 mishandles
  // co_await inside ?:.
  // Each request takes a copy made for it alone (review_login wipes its own).
  auto request = way == Way::kPhone ? client.verify(ctx.runtime, who, std::string(secret.view()))
                                    : client.review_login(ctx.runtime, who, std::string(secret.view()));
  auto auth = co_await std::move(request);
  // The code or password has done its work, whatever the answer.
  secret = util::Secret();
  if (!auth) co_return lib::text_error(std::move(auth).error());

  ctx.state.snapshot.lock_or_panic("snapshot lock poisoned")->reset();
  const std::string contact_key = way == Way::kPhone ? "phone" : "email";
  auto job = [&state = ctx.state, &auth, &contact_key, &who] { return store_session(state, *auth, contact_key, who); };
  auto stored = co_await ctx.runtime.run_blocking(std::move(job));
  if (!stored) co_return lib::text_error(std::move(stored).error());
  if (!*stored) {
    NotStored failure = std::move(*stored).error();
    if (!failure.token_kept) {
      // The server has opened a session that nothing here can use or end later: end
      // it now. Best effort; the answer is the reason the sign-in failed.
      http::Client issued = client;
      issued.token = auth->token;
      auto ended = co_await issued.account_request(ctx.runtime, http::Method::kPost, "/accounts/logout");
      (void)ended;
    }
    co_return lib::text_error(std::move(failure.text));
  }

  // A record key unlocked for the previous account must not seal records for this one.
  ctx.state.replace_token(auth->token);
  *ctx.state.logged_in.lock_or_panic("logged-in lock poisoned") = true;
  Json answer = Json::object();
  answer["user_id"] = auth->user_id;
  co_return answer;
}

}  // namespace

net::awaitable<lib::Reply> send_code(lib::Context ctx, std::string phone) {
  const http::Client client = ctx.state.client_copy();
  auto sent = co_await client.send_code(ctx.runtime, std::move(phone));
  if (!sent) co_return lib::text_error(std::move(sent).error());
  Json answer = Json::object();
  answer["retry_after"] = sent->retry_after;
  answer["sent"] = sent->sent;
  co_return answer;
}

net::awaitable<lib::Reply> verify_code(lib::Context ctx, std::string phone, std::string code) {
  return sign_in(std::move(ctx), Way::kPhone, std::move(phone), util::Secret(std::move(code)));
}

net::awaitable<lib::Reply> review_login(lib::Context ctx, std::string email, util::Secret password) {
  return sign_in(std::move(ctx), Way::kEmail, std::move(email), std::move(password));
}

}  // namespace account
