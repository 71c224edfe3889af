/*
 * Drives the account session code through a Harness application, writing meta values and keychain
 * entries directly, then calling the account functions and reading the store, keychain and client
 * back. The cache and owner tests loop over cases on one Harness, so each case overwrites the same
 * meta key before the next read. clear_session is checked for what it removes and what it keeps,
 * including when the keychain refuses to remove the token. Start-up is checked for when a token
 * left in the keychain is taken into the client.
 */
#include "account/session.hpp"

#include <gtest/gtest.h>

#include "account/harness.hpp"

namespace {

using account_test::Harness;
using util::Json;

// read_cache rejects unknown, missing, duplicate or mistyped fields inside config and preferences,
// but accepts a value it can read and writes it back in a normal form, so the comparison is
// against that written form and not the stored input.
TEST(AccountCache, StoredCachesReadStrictly) {
  Harness h;
  struct Case {
    const char* stored;  // nullptr: nothing stored
    std::string want;    // the cache written back, or "error: <part of the text>"
  };
  // The nullptr case must stay first: set_meta is skipped for it, so the key is empty only because
  // no earlier case wrote it. In the second case the top-level "extra" is dropped, the missing
  // installed_tools and typewriter mode take their defaults, and pending keys come back sorted, b
  // then a becoming a then b.
  const Case kCases[] = {
      {nullptr,
       R"({"config":{"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}},"pending":{}})"},
      {R"({"config":{"preferences":{"markdown_focus_mode":true}},"pending":{"b":1,"a":true},"extra":1})",
       R"({"config":{"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":true,"markdown_typewriter_mode":false}},"pending":{"a":true,"b":1}})"},
      {R"({"config":{"installed_tools":["ssh"]},"pending":{}})",
       R"({"config":{"installed_tools":["ssh"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}},"pending":{}})"},
      {R"({"config":{"theme":"dark"},"pending":{}})", "error: unknown field `theme`"},
      {R"({"config":{"preferences":{"x":true}},"pending":{}})", "error: unknown field `x`"},
      {R"({"config":{}})", "error: missing field `pending`"},
      {R"({"pending":{}})", "error: missing field `config`"},
      {R"({"config":{"preferences":{"markdown_focus_mode":true,"markdown_focus_mode":false}},"pending":{}})",
       "error: duplicate field `markdown_focus_mode`"},
      {R"({"config":{"preferences":{"markdown_focus_mode":"yes"}},"pending":{}})", "error: invalid type"},
      {R"("text")", "error: expected struct Cache"},
      {R"({"config":5,"pending":{}})", "error: expected struct Config"},
      {R"({"config":{"preferences":[]},"pending":{}})", "error: expected struct Preferences"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored ? c.stored : "(nothing)");
    if (c.stored) h.set_meta("account_config:-7", c.stored);
    // The user id -7 passed here matches the key suffix written above.
    auto cache = account::read_cache(*h.state, -7);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(cache);
      // substr(7) strips the seven characters of "error: ", so only the rest must appear somewhere
      // in the error text.
      EXPECT_NE(cache.error().find(c.want.substr(7)), std::string::npos) << cache.error();
      continue;
    }
    ASSERT_TRUE(cache) << cache.error();
    ASSERT_TRUE(account::write_cache(*h.state, -7, *cache));
    EXPECT_EQ(h.meta("account_config:-7"), c.want);
  }
  // Reading and writing per-user caches never creates guest_config. A snapshot with no user id
  // then echoes the given status with the default config, pending false and a null user id.
  EXPECT_FALSE(h.meta("guest_config"));
  auto guest = account::snapshot(*h.state, "offline", std::nullopt);
  ASSERT_TRUE(guest);
  EXPECT_EQ(
      guest->to_json().dump(),
      R"({"status":"offline","config":{"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}},"pending":false,"user_id":null,"packaged":false})");
}

TEST(AccountCache, StoredUserIdParsesAsWholeSigned64BitNumber) {
  Harness h;
  struct Case {
    const char* stored;
    std::optional<std::int64_t> want;
  };
  // owner accepts only an optional sign followed by digits that fill the whole value and fit
  // int64. "+5" gives 5, and INT64_MAX is accepted while one more is not. A leading space, a
  // decimal point, an empty value, a lone sign or two signs all give nullopt.
  const Case kCases[] = {{"42", 42},
                         {"-7", -7},
                         {"+5", 5},
                         {"9223372036854775807", INT64_MAX},
                         {"9223372036854775808", std::nullopt},
                         {" 42", std::nullopt},
                         {"4.0", std::nullopt},
                         {"", std::nullopt},
                         {"-", std::nullopt},
                         {"+-5", std::nullopt}};
  // With no account_user_id stored yet there is no owner.
  EXPECT_EQ(account::owner(*h.state), std::nullopt);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    h.set_meta("account_user_id", c.stored);
    EXPECT_EQ(account::owner(*h.state), c.want);
  }
}

TEST(AccountSession, ClearSessionEndsEverythingButTheCaches) {
  Harness h;
  h.signed_in_as(42);
  h.set_meta("phone", "13800000000");
  h.set_meta("email", "a@b.c");
  h.set_meta("guest_config", R"({"config":{},"pending":{}})");
  h.set_meta("account_config:42", R"({"config":{},"pending":{"markdown_focus_mode":true}})");
  *h.state->logged_in.lock_or_panic() = true;
  *h.state->sync_key.lock_or_panic() = crypto::RecordKey{};
  *h.state->snapshot.lock_or_panic() = account::Snapshot{"authenticated", {}, false, 42, false};

  // A keychain that refuses to remove the token does not keep the session: everything
  // else ends, and the token left there counts for nothing without the user id.
  h.keychain->set_failure(platform::KeychainError::Kind::Denied, platform::MemoryKeychain::Op::Remove);
  // The refused keychain removal does not make clear_session fail.
  ASSERT_TRUE(account::clear_session(*h.state));
  // The user id, phone, client token, login flag, sync key and snapshot are all cleared.
  EXPECT_FALSE(h.meta("account_user_id"));
  EXPECT_FALSE(h.meta("phone"));
  EXPECT_FALSE(h.client_token());
  EXPECT_FALSE(h.state->is_logged_in());
  EXPECT_FALSE(*h.state->sync_key.lock_or_panic());
  EXPECT_FALSE(*h.state->snapshot.lock_or_panic());
  // Email, guest_config and the per-user cache survive, so a later sign-in as 42 finds its cache
  // again.
  EXPECT_EQ(h.meta("email"), "a@b.c");
  EXPECT_EQ(h.meta("guest_config"), R"({"config":{},"pending":{}})");
  EXPECT_EQ(h.meta("account_config:42"), R"({"config":{},"pending":{"markdown_focus_mode":true}})");
  h.keychain->clear_failure();
  // The token is still in the keychain after the refused removal.
  EXPECT_TRUE(h.stored_token());

  // Once the keychain lets go, the token goes too.
  ASSERT_TRUE(account::clear_session(*h.state));
  EXPECT_FALSE(h.stored_token());

  // Again with nothing left: still succeeds.
  EXPECT_TRUE(account::clear_session(*h.state));
}

// A token in the keychain is loaded into the client only when account_user_id is also stored;
// without it, new_in drops the token from the keychain as well.
TEST(AccountSession, StartUpTakesTheTokenFromTheKeychainButNotTheFlag) {
  auto dir = std::filesystem::temp_directory_path() / ("kavo-account-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto chain = std::make_shared<platform::MemoryKeychain>();
  ASSERT_TRUE(chain->write(account::kTokenService, account::kTokenAccount, "kept"));
  {
    // A token without a stored user id was left by a session that has ended.
    auto state = state::AppState::new_in((dir / "db").string(), dir, {.keychain = chain});
    EXPECT_FALSE(state->client.lock_or_panic()->token);
    EXPECT_FALSE(*chain->read(account::kTokenService, account::kTokenAccount)) << "and is removed";
    ASSERT_TRUE(state->store.lock_or_panic()->set_meta("account_user_id", "42"));
  }
  // Written again because the first start-up removed it.
  ASSERT_TRUE(chain->write(account::kTokenService, account::kTokenAccount, "kept"));
  auto state = state::AppState::new_in((dir / "db").string(), dir, {.keychain = chain});
  EXPECT_EQ(state->client.lock_or_panic()->token, "kept");
  EXPECT_EQ(state->client.lock_or_panic()->base_url, http::kBaseUrl);
  // Start-up restores the token and the default base URL but does not set the logged-in flag.
  EXPECT_FALSE(state->is_logged_in());

  // With the keychain unavailable, start-up still yields a state, only without a token.
  chain->set_failure(platform::KeychainError::Kind::Unavailable);
  auto again = state::AppState::new_in((dir / "db").string(), dir, {.keychain = chain});
  EXPECT_FALSE(again->client.lock_or_panic()->token);
  std::filesystem::remove_all(dir);
}

}  // namespace
