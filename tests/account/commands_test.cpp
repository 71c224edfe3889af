// The account, sign-in, feedback and store commands, driven through the dispatcher
// against the stand-in account server.

#include <gtest/gtest.h>

#include "account/harness.hpp"

namespace {

using account_test::Harness;
using test_support::Reply;
using util::Json;

Json prefs(bool focus, bool typewriter) {
  return Json{{"markdown_focus_mode", focus}, {"markdown_typewriter_mode", typewriter}};
}
Json config(Json tools, bool focus, bool typewriter) {
  return Json{{"installed_tools", std::move(tools)}, {"preferences", prefs(focus, typewriter)}};
}
// The full snapshot the commands answer and publish. In this file "packaged" is always false.
Json snapshot(const char* status, Json cfg, bool pending, Json user_id) {
  return Json{{"status", status},
              {"config", std::move(cfg)},
              {"pending", pending},
              {"user_id", std::move(user_id)},
              {"packaged", false}};
}
// The config reported by a guest and by an ended session: markdown and api installed, with both
// modes off.
const Json kDefaultConfig = config({"markdown", "api"}, false, false);

TEST(AccountCommands, SnapshotIsCachedUntilForced) {
  Harness h;
  const Json guest = snapshot("guest", kDefaultConfig, false, nullptr);
  EXPECT_EQ(h.call("account_snapshot").value, guest);
  // "force": null counts as not forced, so the cached snapshot answers and no second event is
  // published.
  EXPECT_EQ(h.call("account_snapshot", Json{{"force", nullptr}}).value, guest);
  EXPECT_EQ(h.events(), std::vector<Json>{guest});  // the second answer came from the cache
  // A forced refresh publishes again even though the value is unchanged. A guest refresh sends
  // nothing to the server.
  EXPECT_EQ(h.call("account_snapshot", Json{{"force", true}}).value, guest);
  EXPECT_EQ(h.events().size(), 2u);
  EXPECT_TRUE(h.server.seen().empty());

  h.signed_in_as(42);
  h.server.set_config(42, config({"ssh"}, true, false));
  const Json authenticated = snapshot("authenticated", config({"ssh"}, true, false), false, 42);
  EXPECT_EQ(h.call("account_snapshot", Json{{"force", true}}).value, authenticated);
  EXPECT_EQ(h.events().back(), authenticated);
  EXPECT_EQ(h.events().size(), 3u);
  EXPECT_TRUE(h.call("is_logged_in").value.get<bool>());
  // With nothing queued, the refresh sends no config PUT.
  EXPECT_TRUE(h.server.seen("PUT", "/accounts/config").empty());
  EXPECT_EQ(h.call("account_snapshot").value, authenticated);
  // The unforced call is served from the cache, so /accounts/me was fetched once only.
  EXPECT_EQ(h.server.seen("GET", "/accounts/me").size(), 1u);
}

TEST(AccountCommands, RefreshOutcomes) {
  Reply closed;
  closed.close_without_answer = true;
  struct Case {
    const char* name;
    const char* path;
    Reply reply;
    std::string want;  // status and user id, or the error
  };
  // The user id must be a JSON integer: -3 is accepted, while 3.0, "3" or an absent id is an
  // error. A failed or malformed /accounts/me or /accounts/config reply turns into "offline"
  // instead.
  const Case kCases[] = {
      {"negative id", "/accounts/me", Reply::json(200, Json{{"user_id", -3}}), "authenticated -3"},
      {"fractional id", "/accounts/me", Reply::text(200, R"({"user_id":3.0})"), "error invalid user id"},
      {"text id", "/accounts/me", Reply::json(200, Json{{"user_id", "3"}}), "error invalid user id"},
      {"no id", "/accounts/me", Reply::json(200, Json::object()), "error invalid user id"},
      {"me unreachable", "/accounts/me", closed, "offline 12"},
      {"me 500", "/accounts/me", Reply::text(500, ""), "offline 12"},
      {"no preferences", "/accounts/config", Reply::json(200, Json{{"config", {{"installed_tools", {}}}}}),
       "offline 12"},
      {"config null", "/accounts/config", Reply::json(200, Json{{"config", nullptr}}), "offline 12"},
      {"extra key", "/accounts/config",
       Reply::json(200, Json{{"config", {{"preferences", Json::object()}, {"theme", 1}}}}), "offline 12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.signed_in_as(12);
    // Each case starts signed in as 12 with a focus-mode change queued in the stored config.
    h.set_meta("account_config:12", R"({"config":{},"pending":{"markdown_focus_mode":true}})");
    h.server.script("GET", c.path, c.reply);
    auto answer = h.call("account_snapshot", Json{{"force", true}});
    // Joins the status with the dumped user id, or prefixes the error text with "error", so one
    // string covers both kinds of outcome.
    std::string got = answer.ok() ? answer.value["status"].get<std::string>() + " " + answer.value["user_id"].dump()
                                  : "error " + answer.value.get<std::string>();
    EXPECT_EQ(got, c.want);
    // A snapshot event is published only for a successful answer.
    EXPECT_EQ(h.events().size(), answer.ok() ? 1u : 0u);
    if (got.starts_with("offline")) {
      EXPECT_TRUE(answer.value["pending"].get<bool>());
      EXPECT_TRUE(h.server.seen("PUT", "/accounts/config").empty());
      // Offline keeps the change pending, sends no PUT and leaves the stored record byte for byte
      // as it was.
      EXPECT_EQ(h.meta("account_config:12"), R"({"config":{},"pending":{"markdown_focus_mode":true}})");
    }
  }
}

TEST(AccountCommands, UnauthorizedDuringRefreshEndsTheSession) {
  // The PUT case is reached because a change is queued, so the refresh tries to send it.
  for (const char* failing : {"GET /accounts/me", "PUT /accounts/config"}) {
    SCOPED_TRACE(failing);
    Harness h;
    h.signed_in_as(7);
    h.set_meta("phone", "13800000000");
    h.set_meta("account_config:7", R"({"config":{},"pending":{"markdown_focus_mode":true}})");
    std::string which(failing);
    // Splits "METHOD path" at its first space; for example "PUT /accounts/config" gives "PUT" and
    // "/accounts/config".
    h.server.script(which.substr(0, which.find(' ')), which.substr(which.find(' ') + 1),
                    Reply::json(401, Json::object()));
    const Json expired = snapshot("expired", kDefaultConfig, false, nullptr);
    // A 401 answers "expired" with the default config and no user id.
    EXPECT_EQ(h.call("account_snapshot", Json{{"force", true}}).value, expired);
    EXPECT_EQ(h.events(), std::vector<Json>{expired});
    EXPECT_FALSE(h.stored_token());
    EXPECT_FALSE(h.client_token());
    EXPECT_FALSE(h.meta("account_user_id"));
    // The token leaves both the keychain and the client, and the user id and phone records are
    // erased.
    EXPECT_FALSE(h.meta("phone"));
    EXPECT_FALSE(h.call("is_logged_in").value.get<bool>());
    // The queued change waits for the same user's next session.
    EXPECT_EQ(h.meta("account_config:7"), R"({"config":{},"pending":{"markdown_focus_mode":true}})");
  }
}

TEST(AccountCommands, SetPreferencePublishesTwice) {
  Harness h;
  // An unknown key is answered with a text and publishes nothing.
  EXPECT_EQ(h.call("set_preference", Json{{"key", "theme"}, {"value", true}}).value, "unknown preference");
  EXPECT_TRUE(h.events().empty());

  const Json guest = snapshot("guest", config({"markdown", "api"}, false, true), false, nullptr);
  EXPECT_EQ(h.call("set_preference", Json{{"key", "markdown_typewriter_mode"}, {"value", true}}).value, guest);
  // As a guest the change applies locally, and the same snapshot is published twice.
  EXPECT_EQ(h.events(), (std::vector<Json>{guest, guest}));

  // Signed in: queued, sent by the refresh, accepted.
  h.signed_in_as(42);
  h.server.set_config(42, config({"api"}, false, false));
  auto answer = h.call("set_preference", Json{{"key", "markdown_focus_mode"}, {"value", true}});
  const Json done = snapshot("authenticated", config({"api"}, true, false), false, 42);
  EXPECT_EQ(answer.value, done);
  auto events = h.events();
  ASSERT_EQ(events.size(), 4u);
  // The first event shows the locally known config with the change applied and "pending" true,
  // before the server answers.
  EXPECT_EQ(events[2], snapshot("syncing", config({"markdown", "api"}, true, false), true, 42));
  EXPECT_EQ(events[3], done);
  // The server's config (api only) is kept, with the change merged into it; the server stores the
  // result, and the stored record has nothing pending.
  EXPECT_EQ(h.server.config(42), config({"api"}, true, false));
  EXPECT_EQ(
      h.meta("account_config:42"),
      R"({"config":{"installed_tools":["api"],"preferences":{"markdown_focus_mode":true,"markdown_typewriter_mode":false}},"pending":{}})");

  // Offline: the change stays queued.
  h.server.script("GET", "/accounts/config", Reply::text(503, ""));
  answer = h.call("set_preference", Json{{"key", "markdown_typewriter_mode"}, {"value", true}});
  // A 503 on the config fetch leaves the change queued: status "offline", "pending" true and the
  // change visible locally.
  EXPECT_EQ(answer.value, snapshot("offline", config({"api"}, true, true), true, 42));
  EXPECT_EQ(h.events()[4]["status"], "syncing");
  // Each set_preference publishes two events here too: "syncing", then the outcome.
  EXPECT_EQ(h.events().size(), 6u);
}

TEST(AccountCommands, Logout) {
  {
    Harness h;  // server reachable: it is told, and the session ends
    h.signed_in_as(42);
    const Json guest = snapshot("guest", kDefaultConfig, false, nullptr);
    EXPECT_EQ(h.call("logout").value, guest);
    EXPECT_EQ(h.events(), std::vector<Json>{guest});
    auto told = h.server.seen("POST", "/accounts/logout");
    ASSERT_EQ(told.size(), 1u);
    // The logout request carries the session's bearer header.
    EXPECT_TRUE(told[0].header("authorization"));
    EXPECT_FALSE(h.stored_token());
    EXPECT_FALSE(h.meta("account_user_id"));
  }
  {
    Harness h;  // server unreachable: ended locally only
    h.signed_in_as(42);
    Reply closed;
    closed.close_without_answer = true;
    h.server.script("POST", "/accounts/logout", closed);
    // An unreachable server still ends the session locally, with its own status
    // "signed_out_offline".
    EXPECT_EQ(h.call("logout").value, snapshot("signed_out_offline", kDefaultConfig, false, nullptr));
    EXPECT_FALSE(h.client_token());
    EXPECT_EQ(h.events().size(), 1u);
  }
  {
    Harness h;  // a keychain that will not remove the token does not keep the session
    h.signed_in_as(42);
    h.keychain->set_failure(platform::KeychainError::Kind::Denied, platform::MemoryKeychain::Op::Remove);
    // A keychain that refuses to remove the token does not stop the logout: the answer is still
    // "guest" and the server is told.
    EXPECT_EQ(h.call("logout").value, snapshot("guest", kDefaultConfig, false, nullptr));
    EXPECT_EQ(h.server.seen("POST", "/accounts/logout").size(), 1u);
    EXPECT_FALSE(h.client_token());
    EXPECT_FALSE(h.meta("account_user_id"));
    EXPECT_FALSE(h.call("is_logged_in").value.get<bool>());
  }
  {
    Harness h;  // no session: nothing is sent
    EXPECT_EQ(h.call("logout").value["status"], "guest");
    EXPECT_TRUE(h.server.seen().empty());
    // Even with no session, logout publishes one snapshot.
    EXPECT_EQ(h.events().size(), 1u);
  }
}

TEST(SignIn, StoresExactlyTheSession) {
  Harness h;
  // The phone and code are registered with surrounding spaces and must be sent exactly so; nothing
  // is trimmed.
  h.server.add_phone(" 13800000000", "123456 ", -7);
  h.server.add_email("a@b.c", "pw", 9);
  h.set_meta("account_config:-7", R"({"config":{},"pending":{}})");
  *h.state->snapshot.lock_or_panic() = account::Snapshot{"guest", {}, false, std::nullopt, false};

  // A wrong code changes nothing.
  auto wrong = h.call("verify_code", Json{{"phone", " 13800000000"}, {"code", "000000"}});
  EXPECT_EQ(wrong.value, "verify failed: 401 Unauthorized");
  // A failed verify leaves the cached snapshot in place.
  EXPECT_TRUE(*h.state->snapshot.lock_or_panic());
  EXPECT_FALSE(h.client_token());

  auto ok = h.call("verify_code", Json{{"phone", " 13800000000"}, {"code", "123456 "}});
  // A successful verify answers just the user id; a negative id is stored as its decimal text.
  EXPECT_EQ(ok.value, (Json{{"user_id", -7}}));
  EXPECT_EQ(h.meta("account_user_id"), "-7");
  EXPECT_EQ(h.meta("phone"), " 13800000000");
  EXPECT_FALSE(h.meta("token"));  // the token is a secret: keychain only
  EXPECT_TRUE(h.stored_token());
  EXPECT_EQ(h.stored_token(), h.client_token());
  // A sign-in clears the cached snapshot and publishes no event.
  EXPECT_FALSE(*h.state->snapshot.lock_or_panic());
  EXPECT_TRUE(h.call("is_logged_in").value.get<bool>());
  EXPECT_TRUE(h.events().empty());

  ASSERT_TRUE(h.call("review_login", Json{{"email", "a@b.c"}, {"password", "pw"}}).ok());
  EXPECT_EQ(h.meta("account_user_id"), "9");
  EXPECT_EQ(h.meta("email"), "a@b.c");
  // An email login replaces the user id and adds the email, but keeps the phone from the earlier
  // sign-in.
  EXPECT_EQ(h.meta("phone"), " 13800000000");
  EXPECT_EQ(h.call("review_login", Json{{"email", "a@b.c"}, {"password", "no"}}).value,
            "review login failed: 401 Unauthorized");

  // A keychain that cannot keep the token leaves the store as it was, says so, and ends
  // the server session that the sign-in opened.
  const std::string session_token = *h.client_token();
  struct Case {
    platform::KeychainError::Kind kind;
    const char* text;
  };
  const Case kCases[] = {
      {platform::KeychainError::Kind::Unavailable,
       "signing in needs the system keychain (Secret Service) to keep the token, and none is available: "},
      {platform::KeychainError::Kind::Denied, "the system keychain (Secret Service) did not store the sign-in token: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Counted before each case so the check below expects exactly one more logout.
    const std::size_t logouts = h.server.seen("POST", "/accounts/logout").size();
    h.keychain->set_failure(c.kind, platform::MemoryKeychain::Op::Write);
    auto refused = h.call("verify_code", Json{{"phone", " 13800000000"}, {"code", "123456 "}});
    h.keychain->clear_failure();
    EXPECT_EQ(refused.outcome, lib::Outcome::kError);
    // rfind(text, 0) == 0 checks that the error text starts with the expected prefix.
    EXPECT_EQ(refused.value.get<std::string>().rfind(c.text, 0), 0u) << refused.value;
    EXPECT_EQ(h.meta("account_user_id"), "9");
    // The client keeps the earlier session's token, and user id 9 stays stored.
    EXPECT_EQ(h.client_token(), session_token);
    auto told = h.server.seen("POST", "/accounts/logout");
    ASSERT_EQ(told.size(), logouts + 1);
    auto bearer = told.back().header("authorization");
    ASSERT_TRUE(bearer);
    // The logout goes out with the new session's token, which is not the one still kept.
    EXPECT_TRUE(bearer->starts_with("Bearer ") && *bearer != "Bearer " + session_token) << *bearer;
  }
}

TEST(SignIn, VerifyIsSerialisedButSendCodeIsNot) {
  Harness h;
  h.server.add_phone("1", "1", 1);
  // A held reply keeps the first verify open on the server until release().
  Reply held = Reply::json(200, Json{{"token", "t"}, {"user_id", 1}});
  held.hold = true;
  h.server.script("POST", "/accounts/verify", held);
  auto first = h.start("verify_code", Json{{"phone", "1"}, {"code", "1"}});
  ASSERT_TRUE(h.server.wait_for("POST", "/accounts/verify", 1));
  auto second = h.start("verify_code", Json{{"phone", "1"}, {"code", "1"}});
  // send_code answers while the first verify_code still holds the gate.
  EXPECT_EQ(h.call("send_code", Json{{"phone", "1"}}).value, (Json{{"retry_after", 60}, {"sent", true}}));
  // The second verify waits behind the first one, so the server has still seen only one verify.
  EXPECT_EQ(h.server.seen("POST", "/accounts/verify").size(), 1u);
  h.server.release();
  EXPECT_TRUE(first.wait().ok());
  EXPECT_TRUE(second.wait().ok());
  // After release both verifies succeed, one after the other.
  EXPECT_EQ(h.server.seen("POST", "/accounts/verify").size(), 2u);
}

TEST(SendCode, AnswersAndErrors) {
  Harness h;
  struct Case {
    Reply reply;
    Json want;
  };
  const Case kCases[] = {
      {Reply::json(200, Json{{"sent", false}, {"retry_after", 90}}), Json{{"retry_after", 90}, {"sent", false}}},
      {Reply::json(429, Json{{"detail", {{"retry_after", 30}}}}), Json("429 retry_after=30")},
      {Reply::json(429, Json::object()), Json("429 retry_after=60")},
      {Reply::text(503, ""), Json("send_code failed: 503 Service Unavailable")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want.dump());
    // Clears the earlier case's script so that only this case's reply is used.
    h.server.clear_scripts();
    h.server.script("POST", "/accounts/send_code", c.reply);
    EXPECT_EQ(h.call("send_code", Json{{"phone", "13800000000"}}).value, c.want);
  }
}

TEST(Feedback, BodyAndAuthorization) {
  Harness h;
  struct Case {
    std::string contact;
    Json want;
  };
  // The contact is trimmed of ASCII and Unicode spaces (U+3000, U+00A0), and a blank contact is
  // sent as null. The message is sent untouched.
  const Case kCases[] = {{"   ", nullptr}, {"  me@example.com \t", "me@example.com"}, {"\u3000微信 x\u00A0", "微信 x"}};
  const Json diagnostics{{"events", Json::array()}, {"platform", "Linux"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.contact);
    auto answer =
        h.call("send_feedback", Json{{"message", " hi "}, {"contact", c.contact}, {"diagnostics", diagnostics}});
    EXPECT_EQ(answer.value, nullptr);
    auto sent = h.server.seen("POST", "/feedback").back();
    EXPECT_EQ(sent.body,
              util::dump_compact(Json{
                  {"app_version", "0.4.5"}, {"contact", c.want}, {"diagnostics", diagnostics}, {"message", " hi "}}));
    // As a guest no authorization header is sent.
    EXPECT_FALSE(sent.header("authorization"));
  }
  h.signed_in_as(3);
  h.server.script("POST", "/feedback", Reply::json(400, Json::object()));
  EXPECT_EQ(h.call("send_feedback", Json{{"message", "m"}, {"contact", ""}, {"diagnostics", Json::object()}}).value,
            "feedback failed: 400 Bad Request");
  // Signed in, feedback carries the session's bearer token, even on a 400.
  EXPECT_EQ(h.server.seen("POST", "/feedback").back().header("authorization"), "Bearer " + *h.client_token());
}

TEST(StoreUpdates, AnswerUnsupported) {
  Harness h;
  // An object error with a null hresult, answered with kError, which the page receives intact.
  const Json unsupported{{"code", "unsupported"}, {"hresult", nullptr}};
  auto check = h.call("check_store_updates");
  EXPECT_EQ(check.outcome, lib::Outcome::kError);
  EXPECT_EQ(check.value, unsupported);
  // The install call is refused the same way, even with a progress channel argument.
  auto install = h.call("install_store_updates", Json{{"progress", {{"$channel", "p"}}}});
  EXPECT_EQ(install.outcome, lib::Outcome::kError);
  EXPECT_EQ(install.value, unsupported);
  // Answers a fixed message text.
  EXPECT_EQ(h.call("open_store_page").value, "无法打开 Microsoft Store，请在商店中搜索 Kavo Velto");
}

}  // namespace
