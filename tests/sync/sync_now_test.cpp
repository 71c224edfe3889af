// sync_now between devices (applications on database files of their own) and the
// stand-in account server.

#include <gtest/gtest.h>

#include <set>

#include "account/harness.hpp"
#include "util/time.hpp"

namespace {

using test_support::Answer;
using test_support::TestApp;
using util::Json;

Json creds(const std::string& email, const std::string& password) {
  return Json{{"email", email}, {"password", password}, {"serverUrl", ""}};
}

// A second application on the same stand-in server.
struct Device {
  explicit Device(const test_support::AccountServer& server)
      : app(test_support::memory_keychain(), {.account_server = server.base_url()}) {}
  Answer call(const std::string& command, Json args = Json::object()) { return app.call("main", command, args); }
  std::string save(const std::string& id, const std::string& data) {
    auto saved = call("save_record", Json{{"toolId", "api"}, {"recordId", id}, {"dataJson", data}});
    EXPECT_TRUE(saved.ok()) << saved.value;
    return saved.value.is_string() ? saved.value.get<std::string>() : std::string();
  }
  store::LocalRecord row(const std::string& id) {
    auto r = app.state().store.lock_or_panic()->get_record("api", id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : store::LocalRecord{};
  }
  TestApp app;
};

Json counts(int pull, int push) { return Json{{"pull", pull}, {"push", push}}; }

TEST(SyncNow, TwoDevicesShareSealedRecords) {
  account_test::Harness h;  // device A
  auto signed_up = h.call("signup", creds("d@x.y", "pw"));
  ASSERT_TRUE(signed_up.ok()) << signed_up.value;
  const std::int64_t user = signed_up.value["user_id"];
  ASSERT_TRUE(
      h.call("save_record", Json{{"toolId", "api"}, {"recordId", "r1"}, {"dataJson", R"({"b":2,"a":"甲"})"}}).ok());
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "db"}, {"recordId", "r2"}, {"dataJson", "[1,2]"}}).ok());
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "gone"}, {"dataJson", "{}"}}).ok());
  ASSERT_TRUE(h.call("delete_record", Json{{"toolId", "api"}, {"recordId", "gone"}}).ok());
  // Legacy drafts never leave the machine.
  ASSERT_TRUE(h.state->store.lock_or_panic()->upsert_record("markdown", "m", "{}", util::now_rfc3339(), false, false));

  // The pull brings back the two records this device just pushed: its own copies, not
  // written again and not counted. The deleted record is not sent: the wire cannot say
  // "deleted", and a live copy would come back.
  EXPECT_EQ(h.call("sync_now").value, counts(0, 2));
  EXPECT_EQ(h.state->store.lock_or_panic()->unsynced()->size(), 2u);  // the draft and the deletion
  auto on_server = h.server.sync_records(user);
  ASSERT_EQ(on_server.size(), 2u);
  for (const auto& rec : on_server) EXPECT_EQ(rec.dump().find("甲"), std::string::npos) << rec;
  EXPECT_EQ(h.call("sync_now").value, counts(0, 0));

  // Device B unlocks the same account on its own database and gets the same records.
  Device b(h.server);
  ASSERT_EQ(b.call("unlock", creds("d@x.y", "pw")).value, true);
  // The deletion does not reach B (the record never reached the server either).
  EXPECT_EQ(b.call("list_records", Json{{"toolId", "api"}}).value.size(), 1u);
  auto listed = b.call("list_records", Json{{"toolId", "db"}}).value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["data"], Json::parse("[1,2]"));
  EXPECT_EQ(b.row("r1").data_json, R"({"b":2,"a":"甲"})");
  EXPECT_TRUE(b.row("r1").synced);
  // Stored in this program's one form, though the server writes "Z".
  EXPECT_TRUE(b.row("r1").updated_at.ends_with("+00:00")) << b.row("r1").updated_at;
  EXPECT_EQ(on_server[0]["updated_at"].get<std::string>().back(), 'Z');

  // B edits, A picks the edit up.
  b.save("r1", R"({"edited":true})");
  EXPECT_EQ(b.call("sync_now").value["push"], 1);
  EXPECT_EQ(h.call("sync_now").value["pull"], 1);
  auto a_row = *h.state->store.lock_or_panic()->get_record("api", "r1");
  EXPECT_EQ(a_row->data_json, R"({"edited":true})");
}

TEST(SyncNow, TheLaterEditWinsAConflict) {
  account_test::Harness h;
  ASSERT_TRUE(h.call("signup", creds("c@x.y", "pw")).ok());
  Device b(h.server);
  ASSERT_EQ(b.call("unlock", creds("c@x.y", "pw")).value, true);

  // A edits first, B later; B reaches the server first. A's push is refused as a
  // conflict (and not counted), and its pull brings B's version, which is newer than A's
  // edit: A is told that one edit of its own was replaced.
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "r"}, {"dataJson", R"("from A")"}}).ok());
  b.save("r", R"("from B")");
  EXPECT_EQ(b.call("sync_now").value, counts(0, 1));
  EXPECT_EQ(h.call("sync_now").value, (Json{{"pull", 1}, {"push", 0}, {"replaced", 1}}));
  auto a_row = *h.state->store.lock_or_panic()->get_record("api", "r");
  EXPECT_EQ(a_row->data_json, R"("from B")");
  EXPECT_TRUE(a_row->synced);
  auto push = h.server.seen("POST", "/sync/push");
  ASSERT_EQ(push.size(), 2u);

  // An edit made after that goes through.
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "r"}, {"dataJson", R"("A again")"}}).ok());
  EXPECT_EQ(h.call("sync_now").value["push"], 1);
  EXPECT_TRUE(h.state->store.lock_or_panic()->get_record("api", "r").value()->synced);
  EXPECT_EQ(b.call("sync_now").value["pull"], 1);
  EXPECT_EQ(b.row("r").data_json, R"("A again")");
}

TEST(SyncNow, ARecordSavedDuringThePushStaysUnsynced) {
  account_test::Harness h;
  ASSERT_TRUE(h.call("signup", creds("f@x.y", "pw")).ok());
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "r"}, {"dataJson", R"("v1")"}}).ok());

  h.server.hold("POST", "/sync/push");
  auto sync = h.start("sync_now");
  ASSERT_TRUE(h.server.wait_for("POST", "/sync/push", 1));
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "r"}, {"dataJson", R"("v2")"}}).ok());
  h.server.release();
  EXPECT_EQ(sync.wait().value["push"], 1);

  auto row = *h.state->store.lock_or_panic()->get_record("api", "r");
  EXPECT_EQ(row->data_json, R"("v2")");
  EXPECT_FALSE(row->synced);
  EXPECT_EQ(h.call("sync_now").value["push"], 1);
  EXPECT_TRUE(h.state->store.lock_or_panic()->get_record("api", "r").value()->synced);
}

TEST(SyncNow, SigningInAsAnotherAccountDropsTheKey) {
  account_test::Harness h;
  ASSERT_TRUE(h.call("signup", creds("a@x.y", "pw")).ok());
  h.server.add_email("b@x.y", "pw-b", 77);
  ASSERT_TRUE(h.call("review_login", Json{{"email", "b@x.y"}, {"password", "pw-b"}}).ok());
  EXPECT_FALSE(h.state->sync_session());

  // Records saved now are not sealed with A's key and sent under B's token.
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"dataJson", "{}"}}).ok());
  EXPECT_EQ(h.call("sync_now").value, counts(0, 0));
  EXPECT_TRUE(h.server.seen("POST", "/sync/push").empty());
  EXPECT_TRUE(h.server.sync_records(77).empty());
}

TEST(SyncNow, ADeletedRecordStaysDeleted) {
  account_test::Harness h;
  auto signed_up = h.call("signup", creds("del@x.y", "pw"));
  ASSERT_TRUE(signed_up.ok()) << signed_up.value;
  const std::int64_t user = signed_up.value["user_id"];
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "r"}, {"dataJson", R"("v1")"}}).ok());
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "keep"}, {"dataJson", "1"}}).ok());
  EXPECT_EQ(h.call("sync_now").value, counts(0, 2));

  // Deleted after it reached the server: it is not pushed again, and neither this sync's
  // pull nor one from scratch (the server still has the older live copy) brings it back.
  ASSERT_TRUE(h.call("delete_record", Json{{"toolId", "api"}, {"recordId", "r"}}).ok());
  EXPECT_EQ(h.call("sync_now").value, counts(0, 0));
  ASSERT_TRUE(h.state->store.lock_or_panic()->delete_meta("last_sync"));
  EXPECT_EQ(h.call("sync_now").value["push"], 0);
  auto listed = h.call("list_records", Json{{"toolId", "api"}}).value;
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["record_id"], "keep");
  EXPECT_EQ(h.server.sync_records(user).size(), 2u);

  // A copy on the server that is newer than the deletion (edited elsewhere afterwards)
  // does come back.
  Device b(h.server);
  ASSERT_EQ(b.call("unlock", creds("del@x.y", "pw")).value, true);
  b.save("r", R"("edited on B")");
  EXPECT_EQ(b.call("sync_now").value["push"], 1);
  EXPECT_EQ(h.call("sync_now").value["pull"], 1);
  auto row = *h.state->store.lock_or_panic()->get_record("api", "r");
  EXPECT_FALSE(row->deleted);
  EXPECT_EQ(row->data_json, R"("edited on B")");
}

TEST(SyncNow, APulledRecordWithAnUnreadableStampStillArrives) {
  account_test::Harness h;
  auto signed_up = h.call("signup", creds("stamp@x.y", "pw"));
  ASSERT_TRUE(signed_up.ok()) << signed_up.value;
  const std::int64_t user = signed_up.value["user_id"];
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "r"}, {"dataJson", R"("sealed")"}}).ok());
  EXPECT_EQ(h.call("sync_now").value, counts(0, 1));
  Json sealed = h.server.sync_records(user).at(0);

  // Another device's records as the server holds them, with stamps that do not read.
  Device b(h.server);
  for (const char* stamp : {"last tuesday", ""}) {
    Json rec = sealed;
    rec["record_id"] = std::string("odd-") + (*stamp ? "text" : "empty");
    rec["updated_at"] = stamp;
    h.server.put_sync_record(user, rec);
  }
  ASSERT_EQ(b.call("unlock", creds("stamp@x.y", "pw")).value, true);
  EXPECT_EQ(b.row("odd-text").updated_at, "last tuesday");
  EXPECT_EQ(b.row("odd-text").data_json, R"("sealed")");
  EXPECT_TRUE(b.row("odd-text").synced);
  EXPECT_EQ(b.row("odd-empty").updated_at, "");
  EXPECT_EQ(b.call("list_records", Json{{"toolId", "api"}}).value.size(), 3u);

  // An unreadable stamp does not replace a row this device has.
  Json newer = sealed;
  newer["updated_at"] = "tomorrow";
  h.server.put_sync_record(user, newer);
  ASSERT_TRUE(h.state->store.lock_or_panic()->delete_meta("last_sync"));
  h.call("sync_now");
  auto row = *h.state->store.lock_or_panic()->get_record("api", "r");
  EXPECT_NE(row->updated_at, "tomorrow");
}

// The record ids `list_records` shows for the tool "api".
std::set<std::string> listed_ids(account_test::Harness& h) {
  std::set<std::string> out;
  for (const auto& r : h.call("list_records", Json{{"toolId", "api"}}).value) out.insert(r["record_id"]);
  return out;
}

std::set<std::string> ids_on_server(account_test::Harness& h, std::int64_t user) {
  std::set<std::string> out;
  for (const auto& r : h.server.sync_records(user)) out.insert(r["record_id"]);
  return out;
}

TEST(SyncNow, AccountsOnOneStoreNeverMix) {
  account_test::Harness h;
  // Written before any account unlocked this store: the first one takes it. The legacy
  // draft is nobody's and stays whoever unlocks.
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "early"}, {"dataJson", "0"}}).ok());
  ASSERT_TRUE(h.state->store.lock_or_panic()->upsert_record("markdown", "m", "{}", util::now_rfc3339(), false, false));
  h.set_meta("last_sync", "2000-01-01T00:00:00Z");

  auto alice = h.call("signup", creds("alice@x.y", "pw-a"));
  ASSERT_TRUE(alice.ok()) << alice.value;
  const std::int64_t alice_id = alice.value["user_id"];
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "a1"}, {"dataJson", R"("alice")"}}).ok());
  EXPECT_EQ(h.call("sync_now").value["push"], 2);
  EXPECT_EQ(h.server.seen("POST", "/sync/pull").back().json()["since"], "2000-01-01T00:00:00Z");
  const auto alice_since = h.meta("last_sync");
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "a2"}, {"dataJson", R"("unsynced")"}}).ok());
  ASSERT_TRUE(h.call("lock").ok());

  // Bob has an older record on the server, from another device.
  Device other(h.server);
  auto bob = other.call("signup", creds("bob@x.y", "pw-b"));
  ASSERT_TRUE(bob.ok()) << bob.value;
  const std::int64_t bob_id = bob.value["user_id"];
  other.save("b1", R"("bob")");
  EXPECT_EQ(other.call("sync_now").value["push"], 1);

  // Bob unlocks on Alice's store: he pulls from scratch, sees only his own records and
  // pushes nothing of hers.
  const std::size_t pulls = h.server.seen("POST", "/sync/pull").size();
  ASSERT_EQ(h.call("unlock", creds("bob@x.y", "pw-b")).value, true);
  EXPECT_EQ(h.server.seen("POST", "/sync/pull").at(pulls).json()["since"], nullptr);
  EXPECT_EQ(listed_ids(h), (std::set<std::string>{"b1"}));
  EXPECT_EQ(h.call("list_records", Json{{"toolId", "markdown"}}).value.size(), 1u);
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "b2"}, {"dataJson", "2"}}).ok());
  EXPECT_EQ(h.call("sync_now").value, counts(0, 1));
  EXPECT_EQ(ids_on_server(h, bob_id), (std::set<std::string>{"b1", "b2"}));
  ASSERT_TRUE(h.call("lock").ok());
  EXPECT_EQ(listed_ids(h), (std::set<std::string>{"b1", "b2"}));  // locked: still Bob's

  // Alice again: her records and her pull watermark are back, and her unsynced record
  // goes to her account.
  ASSERT_EQ(h.call("unlock", creds("alice@x.y", "pw-a")).value, true);
  EXPECT_EQ(h.server.seen("POST", "/sync/pull").back().json()["since"], *alice_since);
  EXPECT_EQ(listed_ids(h), (std::set<std::string>{"early", "a1", "a2"}));
  EXPECT_EQ(h.call("sync_now").value["push"], 1);
  EXPECT_EQ(ids_on_server(h, alice_id), (std::set<std::string>{"early", "a1", "a2"}));
  EXPECT_EQ(ids_on_server(h, bob_id), (std::set<std::string>{"b1", "b2"}));
  EXPECT_EQ(h.call("list_records", Json{{"toolId", "markdown"}}).value.size(), 1u);
}

// Alice signed up on this store, Bob on another device: two sync accounts for a switch in
// the middle of Alice's sync.
struct TwoAccounts {
  TwoAccounts() {
    auto a = h.call("signup", creds("alice@x.y", "pw-a"));
    EXPECT_TRUE(a.ok()) << a.value;
    alice = a.value.value("user_id", std::int64_t{0});
    auto b = other.call("signup", creds("bob@x.y", "pw-b"));
    EXPECT_TRUE(b.ok()) << b.value;
    bob = b.value.value("user_id", std::int64_t{0});
  }
  account_test::Harness h;
  Device other{h.server};
  std::int64_t alice = 0;
  std::int64_t bob = 0;
};

TEST(SyncNow, APushAnsweredAfterASwitchOfAccountMarksNothingAcross) {
  TwoAccounts t;
  auto& h = t.h;
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"recordId", "a1"}, {"dataJson", R"("alice")"}}).ok());
  h.server.hold("POST", "/sync/push");
  auto pushing = h.start("sync_now");
  ASSERT_TRUE(h.server.wait_for("POST", "/sync/push", 1));
  ASSERT_EQ(h.call("unlock", creds("bob@x.y", "pw-b")).value, true);
  h.server.release();
  // Nothing marked in Bob's records, no watermark left there.
  EXPECT_EQ(pushing.wait().value, "sync account changed");
  EXPECT_EQ(listed_ids(h), std::set<std::string>{});
  EXPECT_FALSE(h.meta("last_push"));
  EXPECT_EQ(ids_on_server(h, t.alice), std::set<std::string>{"a1"});
  EXPECT_TRUE(ids_on_server(h, t.bob).empty());

  // Back with Alice, her record, left unsynced, comes into step with the server.
  ASSERT_EQ(h.call("unlock", creds("alice@x.y", "pw-a")).value, true);
  h.call("sync_now");
  EXPECT_EQ(listed_ids(h), std::set<std::string>{"a1"});
  EXPECT_TRUE(h.state->store.lock_or_panic()->unsynced()->empty());
  EXPECT_EQ(ids_on_server(h, t.alice), std::set<std::string>{"a1"});
}

TEST(SyncNow, APullAnsweredAfterASwitchOfAccountWritesNothingAcross) {
  TwoAccounts t;
  auto& h = t.h;
  Device alice2(h.server);
  ASSERT_EQ(alice2.call("unlock", creds("alice@x.y", "pw-a")).value, true);
  alice2.save("a2", R"("from her other device")");
  EXPECT_EQ(alice2.call("sync_now").value["push"], 1);

  // Bob's unlock pulls too, and waits with Alice's pull.
  const std::size_t pulls = h.server.seen("POST", "/sync/pull").size();
  h.server.hold("POST", "/sync/pull");
  auto pulling = h.start("sync_now");
  ASSERT_TRUE(h.server.wait_for("POST", "/sync/pull", pulls + 1));
  auto unlocking = h.start("unlock", creds("bob@x.y", "pw-b"));
  ASSERT_TRUE(h.server.wait_for("POST", "/sync/pull", pulls + 2));
  h.server.release();
  // What Alice's pull brought is not written into Bob's records.
  EXPECT_EQ(pulling.wait().value, "sync account changed");
  EXPECT_EQ(unlocking.wait().value, true);
  EXPECT_EQ(listed_ids(h), std::set<std::string>{});

  // Her watermark did not move: her next pull brings the record.
  ASSERT_EQ(h.call("unlock", creds("alice@x.y", "pw-a")).value, true);
  EXPECT_EQ(listed_ids(h), std::set<std::string>{"a2"});
  EXPECT_TRUE(ids_on_server(h, t.bob).empty());
}

TEST(SyncNow, FailuresAreReportedAndLeaveRecordsToPushAgain) {
  account_test::Harness h;
  ASSERT_TRUE(h.call("signup", creds("e@x.y", "pw")).ok());
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"dataJson", "{}"}}).ok());

  h.server.script("POST", "/sync/push", test_support::Reply::json(503, Json::object()));
  EXPECT_EQ(h.call("sync_now").value, "push failed: 503 Service Unavailable");
  EXPECT_TRUE(h.server.seen("POST", "/sync/pull").empty());
  h.server.clear_scripts();

  h.server.script("POST", "/sync/pull", test_support::Reply::text(200, "not json"));
  EXPECT_EQ(h.call("sync_now").value, "error decoding response body");
  // The push went through and is recorded; the watermark of the pull did not move.
  EXPECT_TRUE(h.state->store.lock_or_panic()->unsynced()->empty());
  EXPECT_TRUE(h.meta("last_push"));
  EXPECT_FALSE(h.meta("last_sync"));
  h.server.clear_scripts();

  // Only legacy drafts unsynced: no push request, the pull still runs.
  ASSERT_TRUE(h.state->store.lock_or_panic()->upsert_record("markdown", "m", "{}", util::now_rfc3339(), false, false));
  const std::size_t pushes = h.server.seen("POST", "/sync/push").size();
  EXPECT_EQ(h.call("sync_now").value["push"], 0);
  EXPECT_EQ(h.server.seen("POST", "/sync/push").size(), pushes);
  EXPECT_EQ(h.server.seen("POST", "/sync/pull").back().json()["since"], nullptr);
  EXPECT_TRUE(h.meta("last_sync"));
}

}  // namespace
