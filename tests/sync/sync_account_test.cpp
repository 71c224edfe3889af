// signup, unlock and lock against the stand-in account server.

#include <gtest/gtest.h>

#include "account/harness.hpp"
#include "crypto/crypto.hpp"
#include "util/hex.hpp"

namespace {

using account_test::Harness;
using test_support::Reply;
using util::Json;

Json creds(const std::string& email, const std::string& password, const std::string& server_url = "") {
  return Json{{"email", email}, {"password", password}, {"serverUrl", server_url}};
}

// A sync session exists only while the record key is held.
bool unlocked(Harness& h) { return h.state->sync_session().has_value(); }

// Derives the login proof the same way the client must, so the test can compare it with the
// auth_key the server received.
std::string proof_for(const std::string& password, const std::string& salt_hex) {
  return crypto::derive_keys(password, *util::from_hex(salt_hex))->login_proof;
}

TEST(SyncAccount, SignupReplacesTheSessionWithAnUnlockedOne) {
  Harness h;
  // Simulates an earlier signed-in session that signup must replace.
  h.signed_in_as(42);
  *h.state->logged_in.lock_or_panic() = true;
  const auto old_token = h.client_token();

  // serverUrl is not where the requests go, whatever it says.
  auto answer = h.call("signup", creds("s@x.y", "pw", "https://elsewhere.invalid"));
  ASSERT_TRUE(answer.ok()) << answer.value;
  ASSERT_TRUE(answer.value["user_id"].is_number_integer());

  auto sent = h.server.seen("POST", "/accounts/signup");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = sent[0].json();
  const std::string salt = body["salt"];
  // 32 hex digits, which is a 16-byte salt.
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body["auth_key"], proof_for("pw", salt));
  // Signup sends no bearer token, not even the old one.
  EXPECT_FALSE(sent[0].header("authorization"));

  // The previous session is gone, the sync token lives only in memory.
  EXPECT_FALSE(h.meta("account_user_id"));
  EXPECT_FALSE(h.stored_token());
  EXPECT_FALSE(h.state->is_logged_in());
  EXPECT_EQ(h.meta("email"), "s@x.y");
  ASSERT_TRUE(h.client_token());
  EXPECT_NE(h.client_token(), old_token);
  EXPECT_TRUE(unlocked(h));
  EXPECT_TRUE(h.events().empty());

  // Again for the same address: refused by the server, with a salt of its own, and the
  // session stays.
  const auto token = h.client_token();
  // A fresh salt is generated for each attempt. The 409 reply comes back as the error text, and
  // the existing token and key stay in place.
  auto again = h.call("signup", creds("s@x.y", "pw"));
  EXPECT_EQ(again.value, "signup failed: 409 Conflict");
  auto both = h.server.seen("POST", "/accounts/signup");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[1].json()["salt"], salt);
  EXPECT_EQ(h.client_token(), token);
  EXPECT_TRUE(unlocked(h));
}

TEST(SyncAccount, UnlockFailuresChangeNothing) {
  Harness h;
  ASSERT_TRUE(h.call("signup", creds("u@x.y", "right")).ok());
  ASSERT_TRUE(h.call("lock").ok());
  const auto token = h.client_token();

  // A wrong password fails at login with 401, while an unknown address fails earlier, at the salt
  // request, with 404.
  auto wrong = h.call("unlock", creds("u@x.y", "wrong"));
  EXPECT_EQ(wrong.value, "login failed: 401 Unauthorized");
  auto unknown = h.call("unlock", creds("nobody@x.y", "right"));
  EXPECT_EQ(unknown.value, "get_salt failed: 404 Not Found");

  struct Case {
    Json salt;
    std::string want;
  };
  // Each salt is rejected before any login is tried. Fourteen hex digits decode to 7 bytes, one
  // short of the 8-byte minimum. A number in place of a string counts as missing.
  const Case kCases[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"00112233445566", "account salt too short: 7 bytes, at least 8 needed"},
      {12, "missing salt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    h.server.clear_scripts();
    h.server.script("POST", "/accounts/salt", Reply::json(200, Json{{"salt", c.salt}}));
    const std::size_t logins = h.server.seen("POST", "/accounts/login").size();
    EXPECT_EQ(h.call("unlock", creds("u@x.y", "right")).value, c.want);
    // The login count stays the same, which shows unlock stopped before sending the proof.
    EXPECT_EQ(h.server.seen("POST", "/accounts/login").size(), logins);
  }
  h.server.clear_scripts();
  EXPECT_EQ(h.client_token(), token);
  EXPECT_FALSE(unlocked(h));
  // No failed unlock ever reached the pull.
  EXPECT_TRUE(h.server.seen("POST", "/sync/pull").empty());
}

TEST(SyncAccount, UnlockAcceptsAnUpperCaseSaltAndKeepsTheKeyWhenThePullFails) {
  Harness h;
  ASSERT_TRUE(h.call("signup", creds("u@x.y", "pw")).ok());
  const std::string salt = h.server.seen("POST", "/accounts/signup")[0].json()["salt"];
  std::string upper = salt;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex decoding ignores case, so the upper-case salt gives the same bytes and the same proof as
  // the lowercase one.
  h.server.script("POST", "/accounts/salt", Reply::json(200, Json{{"salt", upper}}));
  h.server.script("POST", "/sync/pull", Reply::json(500, Json::object()));
  ASSERT_TRUE(h.call("lock").ok());

  // The pull fails after login has succeeded, so its error is returned, yet the key and token are
  // kept.
  auto answer = h.call("unlock", creds("u@x.y", "pw"));
  EXPECT_EQ(answer.value, "pull failed: 500 Internal Server Error");
  EXPECT_EQ(h.server.seen("POST", "/accounts/login").at(0).json()["auth_key"], proof_for("pw", salt));
  // Signed in and unlocked all the same: the next sync_now will pull.
  EXPECT_TRUE(unlocked(h));
  auto pull = h.server.seen("POST", "/sync/pull").at(0);
  // The pull is authorised with the token that login obtained.
  EXPECT_EQ(pull.header("authorization"), "Bearer " + *h.client_token());
}

TEST(SyncAccount, LockForgetsOnlyTheKey) {
  Harness h;
  // Locking with no session is not an error.
  EXPECT_EQ(h.call("lock").value, nullptr);  // already locked: still null
  ASSERT_TRUE(h.call("signup", creds("l@x.y", "pw")).ok());
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"dataJson", "{}"}}).ok());
  const auto token = h.client_token();

  auto lock = h.call("lock");
  EXPECT_EQ(lock.outcome, lib::Outcome::kOk);
  EXPECT_EQ(lock.value, nullptr);
  EXPECT_FALSE(unlocked(h));
  EXPECT_EQ(h.client_token(), token);
  // With no key, sync_now reports zero in both directions and sends no requests.
  EXPECT_EQ(h.call("sync_now").value, (Json{{"pull", 0}, {"push", 0}}));
  EXPECT_TRUE(h.server.seen("POST", "/sync/push").empty());
  EXPECT_TRUE(h.server.seen("POST", "/sync/pull").empty());
  EXPECT_EQ(h.call("lock").value, nullptr);

  ASSERT_TRUE(h.call("unlock", creds("l@x.y", "pw")).ok());
  // The record saved before the lock is still unsynced, so the first sync after unlocking pushes
  // it.
  EXPECT_EQ(h.call("sync_now").value["push"], 1);
}

}  // namespace
