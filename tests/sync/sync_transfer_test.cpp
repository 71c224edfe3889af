// Large accounts and slow or broken links: a big pull applied while other commands go
// on, a record too large for the server beside small ones, a slow but steady answer,
// and an answer that never ends.

#include <gtest/gtest.h>

#include <chrono>

#include "support/account_server.hpp"
#include "support/test_app.hpp"

namespace {

using test_support::Answer;
using test_support::Reply;
using util::Json;
using namespace std::chrono_literals;

Json creds(const std::string& email) { return Json{{"email", email}, {"password", "pw"}, {"serverUrl", ""}}; }

struct Device {
  explicit Device(const test_support::AccountServer& server)
      : app(test_support::memory_keychain(), {.account_server = server.base_url()}) {}
  Answer call(const std::string& command, Json args = Json::object()) { return app.call("main", command, args); }
  void save(const std::string& id, const std::string& data) {
    auto saved = call("save_record", Json{{"toolId", "api"}, {"recordId", id}, {"dataJson", data}});
    EXPECT_TRUE(saved.ok()) << saved.value;
  }
  std::optional<store::LocalRecord> row(const std::string& id) {
    auto r = app.state().store.lock_or_panic()->get_record("api", id);
    return r ? *r : std::nullopt;
  }
  http::Limits& limits() { return app.state().client.lock_or_panic()->limits; }
  test_support::TestApp app;
};

// Signs `device` up and pushes one record `data`; answers the account's user id.
std::int64_t account_with_one_record(Device& device, const std::string& email, const std::string& data) {
  auto signed_up = device.call("signup", creds(email));
  EXPECT_TRUE(signed_up.ok()) << signed_up.value;
  device.save("seed", data);
  EXPECT_EQ(device.call("sync_now").value["push"], 1);
  return signed_up.value.value("user_id", std::int64_t{0});
}

TEST(SyncTransfer, CommandsAreAnsweredWhileABigPullIsApplied) {
  test_support::AccountServer server;
  Device a(server);
  const std::int64_t user = account_with_one_record(a, "big@x.y", R"({"n":1})");
  // Ten thousand more copies of the sealed record on the server.
  const Json sealed = server.sync_records(user).at(0);
  constexpr int kRecords = 10'000;
  for (int i = 0; i < kRecords; ++i) {
    Json rec = sealed;
    rec["record_id"] = "r" + std::to_string(i);
    server.put_sync_record(user, rec);
  }

  Device b(server);
  const std::size_t pulls = server.seen("POST", "/sync/pull").size();
  server.hold("POST", "/sync/pull");
  auto unlocking = b.app.start("main", "unlock", creds("big@x.y"));
  ASSERT_TRUE(server.wait_for("POST", "/sync/pull", pulls + 1));
  server.release();
  // While the pull is written, listings answer with what is written so far, and other
  // commands answer too.
  bool saw_part = false;
  while (!unlocking.ready()) {
    auto listed = b.call("list_records", Json{{"toolId", "api"}});
    ASSERT_TRUE(listed.ok()) << listed.value;
    if (!listed.value.empty() && listed.value.size() < kRecords + 1 && !unlocking.ready()) saw_part = true;
    EXPECT_TRUE(b.call("is_logged_in").ok());
  }
  EXPECT_EQ(unlocking.wait().value, true);
  EXPECT_TRUE(saw_part);
  EXPECT_EQ(b.call("list_records", Json{{"toolId", "api"}}).value.size(), kRecords + 1u);
}

TEST(SyncTransfer, ARecordTooLargeForTheServerHoldsUpNoOther) {
  test_support::AccountServer server;
  server.set_max_request_bytes(6 * 1024 * 1024);
  Device a(server);
  auto signed_up = a.call("signup", creds("large@x.y"));
  ASSERT_TRUE(signed_up.ok()) << signed_up.value;
  const std::int64_t user = signed_up.value["user_id"];
  a.save("small-1", "1");
  a.save("big", "\"" + std::string(5 * 1024 * 1024, 'a') + "\"");
  a.save("small-2", "2");

  const Json too_big = Json::array({Json{{"tool_id", "api"}, {"record_id", "big"}}});
  EXPECT_EQ(a.call("sync_now").value, (Json{{"pull", 0}, {"push", 2}, {"too_big", too_big}}));
  EXPECT_EQ(server.sync_records(user).size(), 2u);
  EXPECT_FALSE(a.row("big")->synced);
  EXPECT_TRUE(a.row("small-1")->synced);
  EXPECT_TRUE(a.row("small-2")->synced);

  // Later syncs still go through, and still name the record left behind.
  Device b(server);
  ASSERT_EQ(b.call("unlock", creds("large@x.y")).value, true);
  b.save("small-1", "10");
  EXPECT_EQ(b.call("sync_now").value["push"], 1);
  EXPECT_EQ(a.call("sync_now").value, (Json{{"pull", 1}, {"push", 0}, {"too_big", too_big}}));
  EXPECT_EQ(a.row("small-1")->data_json, "10");
}

TEST(SyncTransfer, ASlowButSteadyAnswerIsWaitedForAndAStalledOneIsNot) {
  test_support::AccountServer server;
  Device a(server);
  const std::string data = "\"" + std::string(1536 * 1024, 'z') + "\"";
  const std::int64_t user = account_with_one_record(a, "slow@x.y", data);
  const Json body{{"server_time", server.now()}, {"records", server.sync_records(user)}};

  Device b(server);
  b.limits().other = 2s;
  // About 3 MiB, 128 KiB every 200 ms: some five seconds in all, never two without a byte.
  Reply steady = Reply::json(200, body);
  steady.trickle_bytes = 128 * 1024;
  steady.trickle_every = 200ms;
  Reply stalled = Reply::json(200, body);
  stalled.body_stall = 40s;
  server.script("POST", "/sync/pull", steady);
  server.script("POST", "/sync/pull", stalled);
  ASSERT_EQ(b.call("unlock", creds("slow@x.y")).value, true);
  ASSERT_TRUE(b.row("seed"));
  EXPECT_EQ(b.row("seed")->data_json, data);

  auto failed = b.call("sync_now");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.value.get<std::string>().starts_with("error reading response body")) << failed.value;
}

TEST(SyncTransfer, AnEndlessAnswerEndsAtTheSizeBound) {
  EXPECT_EQ(http::Limits{}.max_answer_bytes, 256u * 1024 * 1024);

  test_support::AccountServer server;
  Device a(server);
  a.limits().max_answer_bytes = 8 * 1024 * 1024;
  ASSERT_TRUE(a.call("signup", creds("endless@x.y")).ok());
  Reply endless = Reply::json(200, Json::object());
  endless.endless = 'x';
  server.script("POST", "/sync/pull", endless);
  EXPECT_EQ(a.call("sync_now").value, "error reading response body: answer larger than 8 MiB");
  server.clear_scripts();
  EXPECT_EQ(a.call("sync_now").value["pull"], 0);
}

}  // namespace
