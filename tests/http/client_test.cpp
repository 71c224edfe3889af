/*
 * Tests http::Client against an AccountServer that replays replies scripted per method and path
 * and records every request it receives. Each case scripts a reply, runs one client coroutine to
 * completion on the runtime through run, and compares a one-line rendering of the result.
 * account_request yields raw JSON or short error words and does not follow redirects. The named
 * operations decode typed replies, follow redirects and report errors as longer sentences.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/status.hpp"
#include "support/account_server.hpp"
#include "support/coro.hpp"

namespace {

using test_support::AccountServer;
using test_support::Reply;
using util::Json;
using namespace std::chrono_literals;

using test_support::run;

struct ClientTest : testing::Test {
  platform::Runtime rt{2, 4};
  AccountServer server;
  // Builds a fresh client pointed at the server with the token tok. Tests that change the limits
  // or the token work on a copy.
  http::Client client() {
    http::Client c;
    c.base_url = server.base_url();
    c.token = "tok";
    return c;
  }
};

// Renders ok plus the compact dump, or err plus the error text, so each case can be matched as one
// string.
std::string outcome(const util::Result<Json>& r) { return r ? "ok " + r->dump() : "err " + r.error(); }
template <class T>
std::string error_of(const util::Result<T>& r) {
  return r ? "(success)" : r.error();
}

TEST_F(ClientTest, AccountRequestAnswers) {
  Reply closed;
  closed.close_without_answer = true;
  Reply empty_204;
  empty_204.status = 204;
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // account_request accepts any JSON body, null included, even when it is served as text/plain. An
  // empty 204 and a non-JSON body are invalid responses, and a non-2xx status answers with the
  // bare status number.
  const Case kCases[] = {
      {"null body", Reply::text(200, "null"), "ok null"},
      {"object as text/plain", Reply::text(200, R"({"user_id":5})"), R"(ok {"user_id":5})"},
      {"204 empty", empty_204, "err invalid response"},
      {"200 ok word", Reply::text(200, "ok"), "err invalid response"},
      {"302 is not followed", Reply::redirect(302, "/accounts/elsewhere"), "err 302"},
      {"401", Reply::json(401, Json{{"detail", "x"}}), "err 401"},
      {"503", Reply::text(503, "down"), "err 503"},
      {"closed without answer", closed, "err network"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.clear_scripts();
    server.script("GET", "/accounts/me", c.reply);
    EXPECT_EQ(outcome(run(rt, client().account_request(rt, http::Method::kGet, "/accounts/me"))), c.want);
  }
  // The 302 was not followed, since no request reached its target.
  EXPECT_TRUE(server.seen("GET", "/accounts/elsewhere").empty());
  auto seen = server.seen("GET", "/accounts/me");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("authorization"), "Bearer tok");
  // The request carries no user-agent header.
  EXPECT_FALSE(seen.back().header("user-agent"));
}

TEST_F(ClientTest, AccountRequestWithoutTokenSendsNothing) {
  http::Client c = client();
  c.clear_token();
  // Without a token the client answers 401 itself, and no request reaches the server.
  EXPECT_EQ(outcome(run(rt, c.account_request(rt, http::Method::kGet, "/accounts/me"))), "err 401");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ClientTest, BodilessPostAndLargeBodiesCarryNoLibraryHeaders) {
  server.script("POST", "/accounts/logout", Reply::json(200, Json{{"ok", true}}));
  server.script("PUT", "/accounts/config", Reply::json(200, Json{{"ok", true}}));
  EXPECT_EQ(outcome(run(rt, client().account_request(rt, http::Method::kPost, "/accounts/logout"))),
            R"(ok {"ok":true})");
  Json big{{"installed_tools", Json::array()}, {"padding", std::string(300000, 'x')}};
  EXPECT_EQ(outcome(run(rt, client().account_request(rt, http::Method::kPut, "/accounts/config", big))),
            R"(ok {"ok":true})");
  auto logout = server.seen("POST", "/accounts/logout").at(0);
  // A POST without a body carries no content-type header and sends an empty body.
  EXPECT_FALSE(logout.header("content-type"));
  EXPECT_TRUE(logout.body.empty());
  auto put = server.seen("PUT", "/accounts/config").at(0);
  // The 300 kB PUT carries no expect header, so the request has no 100-continue step.
  EXPECT_FALSE(put.header("expect"));
  EXPECT_EQ(put.header("content-type"), "application/json");
  EXPECT_EQ(put.json(), big);
}

TEST_F(ClientTest, StallBeforeHeadIsNetworkAndInBodyIsInvalidResponse) {
  http::Client c = client();
  // With a 300 ms limit, a head that arrives 3 s late is a network error. A head on time followed
  // by a body that stalls 3 s is an invalid response.
  c.limits.account_request = 300ms;
  Reply head_late = Reply::json(200, Json{{"user_id", 1}});
  head_late.head_delay = 3s;
  Reply body_late = Reply::json(200, Json{{"user_id", 1}});
  body_late.body_stall = 3s;
  server.script("GET", "/accounts/me", head_late);
  EXPECT_EQ(outcome(run(rt, c.account_request(rt, http::Method::kGet, "/accounts/me"))), "err network");
  server.clear_scripts();
  server.script("GET", "/accounts/me", body_late);
  EXPECT_EQ(outcome(run(rt, c.account_request(rt, http::Method::kGet, "/accounts/me"))), "err invalid response");

  // The limits the product runs with.
  http::Limits real;
  EXPECT_EQ(real.account_request, 10s);
  EXPECT_EQ(real.sign_in, 15s);
  EXPECT_EQ(real.feedback, 15s);
  EXPECT_EQ(real.send_code, 20s);
  EXPECT_EQ(real.other, 30s);
}

TEST_F(ClientTest, SendCodeTooManyRequests) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // A 429 gives its retry_after only when detail is an object with a non-negative whole
  // retry_after; otherwise 60 is used. A 429 that is not JSON, a 200 without retry_after and
  // 60,000 nested brackets all give the decode error. A 502 names the operation and the status.
  const Case kCases[] = {
      {"retry 30", Reply::json(429, Json{{"detail", {{"retry_after", 30}}}}), "429 retry_after=30"},
      {"detail text", Reply::json(429, Json{{"detail", "slow down"}}), "429 retry_after=60"},
      {"empty object", Reply::json(429, Json::object()), "429 retry_after=60"},
      {"negative", Reply::json(429, Json{{"detail", {{"retry_after", -5}}}}), "429 retry_after=60"},
      {"fraction", Reply::json(429, Json{{"detail", {{"retry_after", 2.5}}}}), "429 retry_after=60"},
      {"not json", Reply::text(429, "busy"), "error decoding response body"},
      {"only sent", Reply::json(200, Json{{"sent", true}}), "error decoding response body"},
      {"nested 60,000 deep", Reply::text(429, std::string(60000, '[') + std::string(60000, ']')),
       "error decoding response body"},
      {"bad gateway", Reply::text(502, "x"), "send_code failed: 502 Bad Gateway"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.clear_scripts();
    server.script("POST", "/accounts/send_code", c.reply);
    EXPECT_EQ(error_of(run(rt, client().send_code(rt, " 13800000000 "))), c.want);
  }
  server.clear_scripts();
  server.script("POST", "/accounts/send_code", Reply::json(200, Json{{"sent", false}, {"retry_after", 90}}));
  auto ok = run(rt, client().send_code(rt, "13800000000"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->sent);
  EXPECT_EQ(ok->retry_after, 90u);
  // The phone is sent untrimmed, and send_code carries no authorization header.
  EXPECT_EQ(server.seen("POST", "/accounts/send_code").front().body, R"({"phone":" 13800000000 "})");
  EXPECT_FALSE(server.seen("POST", "/accounts/send_code").front().header("authorization"));
}

TEST_F(ClientTest, OperationErrorTexts) {
  Reply closed;
  closed.close_without_answer = true;
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  const std::string url = server.base_url() + "/accounts/verify";
  // A non-2xx reply names the operation and the status with its reason phrase, and a code the
  // table lacks gets <unknown status code>. A user_id of 12.0 and a duplicate key both fail
  // decoding, and a dropped connection names the full URL.
  const Case kCases[] = {
      {"401", Reply::json(401, Json::object()), "verify failed: 401 Unauthorized"},
      {"unregistered code", Reply::text(599, ""), "verify failed: 599 <unknown status code>"},
      {"fractional user id", Reply::text(200, R"({"token":"t","user_id":12.0})"), "error decoding response body"},
      {"duplicate key", Reply::text(200, R"({"token":"t","token":"u","user_id":1})"), "error decoding response body"},
      {"no answer", closed, "error sending request for url (" + url + ")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.clear_scripts();
    server.script("POST", "/accounts/verify", c.reply);
    EXPECT_EQ(error_of(run(rt, client().verify(rt, "p", "c"))), c.want);
  }
  // Redirects are followed for these operations; extra keys are ignored.
  server.clear_scripts();
  // The 307 is followed to verify2 with the same body, sent with code before phone. A negative
  // user_id is accepted and the extra key is ignored.
  server.script("POST", "/accounts/verify", Reply::redirect(307, "/accounts/verify2"));
  server.script("POST", "/accounts/verify2", Reply::text(200, R"({"token":"t","user_id":-7,"extra":1})"));
  auto ok = run(rt, client().verify(rt, "p", "c"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->user_id, -7);
  EXPECT_EQ(server.seen("POST", "/accounts/verify2").at(0).body, R"({"code":"c","phone":"p"})");

  // A salt that is not a string is reported as missing salt.
  server.script("POST", "/accounts/salt", Reply::json(200, Json{{"salt", 5}}));
  EXPECT_EQ(error_of(run(rt, client().get_salt(rt, "a@b"))), "missing salt");
  EXPECT_EQ(http::status_text(400), "400 Bad Request");
}

TEST_F(ClientTest, SyncRequestsAndRecords) {
  // The three records differ only in deleted_at: it is absent, null or an empty string. Absent and
  // null both read as no value, while the empty string is kept as a present empty value.
  server.script(
      "POST", "/sync/pull",
      Reply::text(
          200, R"({"server_time":"t1","records":[)"
               R"({"tool_id":"a","record_id":"1","ciphertext":"00","nonce":"11","updated_at":"u"},)"
               R"({"tool_id":"a","record_id":"2","ciphertext":"00","nonce":"11","updated_at":"u","deleted_at":null},)"
               R"({"tool_id":"a","record_id":"3","ciphertext":"00","nonce":"11","updated_at":"u","deleted_at":""}]})"));
  http::Client c = client();
  // pull sends its request even with the token cleared, unlike account_request.
  c.clear_token();
  auto pulled = run(rt, c.pull(rt, std::nullopt));
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->records.size(), 3u);
  EXPECT_FALSE(pulled->records[0].deleted_at);
  EXPECT_FALSE(pulled->records[1].deleted_at);
  EXPECT_EQ(pulled->records[2].deleted_at, "");
  auto seen = server.seen("POST", "/sync/pull").at(0);
  EXPECT_EQ(seen.header("authorization"), "Bearer");  // "Bearer " as sent; the parser trims the blank
  // A since of nullopt is sent as JSON null.
  EXPECT_EQ(seen.body, R"({"since":null})");
}

}  // namespace
