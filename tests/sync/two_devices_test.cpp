// Two devices editing the same records through the stand-in account server: edits made
// while a push is on its way, clocks set apart from the server's, and both devices
// editing one record.

#include <gtest/gtest.h>

#include <chrono>

#include "support/account_server.hpp"
#include "support/test_app.hpp"

namespace {

using test_support::Answer;
using util::Json;
using namespace std::chrono_literals;

Json creds(const std::string& email) { return Json{{"email", email}, {"password", "pw"}, {"serverUrl", ""}}; }
Json counts(int pull, int push) { return Json{{"pull", pull}, {"push", push}}; }

// An application on a database of its own whose clock is `skew` apart from the server's.
struct Device {
  explicit Device(const test_support::AccountServer& server, std::chrono::seconds skew = 0s)
      : app(test_support::memory_keychain(),
            {.account_server = server.base_url(), .clock = [skew] { return std::chrono::system_clock::now() + skew; }}) {}
  Answer call(const std::string& command, Json args = Json::object()) { return app.call("main", command, args); }
  void save(const std::string& id, const std::string& data) {
    auto saved = call("save_record", Json{{"toolId", "api"}, {"recordId", id}, {"dataJson", data}});
    EXPECT_TRUE(saved.ok()) << saved.value;
  }
  store::LocalRecord row(const std::string& id) {
    auto r = app.state().store.lock_or_panic()->get_record("api", id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : store::LocalRecord{};
  }
  test_support::TestApp app;
};

TEST(TwoDevices, AnEditSavedWhileItsPushIsOnTheWayIsKept) {
  test_support::AccountServer server;
  Device a(server);
  ASSERT_TRUE(a.call("signup", creds("inflight@x.y")).ok());
  a.save("r", R"("A1")");

  // The push reaches the server (which stamps it) only after A2 is saved.
  server.hold_arrival("POST", "/sync/push");
  auto sync = a.app.start("main", "sync_now");
  ASSERT_TRUE(server.wait_for("POST", "/sync/push", 1));
  a.save("r", R"("A2")");
  server.release();
  // The pull brings A1 back, stamped later than A2's save: it is this device's own copy
  // and replaces nothing.
  EXPECT_EQ(sync.wait().value, counts(0, 1));
  EXPECT_EQ(a.row("r").data_json, R"("A2")");
  EXPECT_FALSE(a.row("r").synced);

  EXPECT_EQ(a.call("sync_now").value, counts(0, 1));
  EXPECT_TRUE(a.row("r").synced);
  Device b(server);
  ASSERT_EQ(b.call("unlock", creds("inflight@x.y")).value, true);
  EXPECT_EQ(b.row("r").data_json, R"("A2")");
}

TEST(TwoDevices, ClocksSetApartFromTheServersAgreeAfterEachSync) {
  const std::chrono::seconds kSkews[] = {5min, 2h, -5min, -2h};
  for (std::chrono::seconds skew : kSkews) {
    SCOPED_TRACE(skew.count());
    test_support::AccountServer server;
    Device a(server, skew);
    Device b(server);
    ASSERT_TRUE(a.call("signup", creds("skew@x.y")).ok());
    a.save("r", R"("one")");
    EXPECT_EQ(a.call("sync_now").value, counts(0, 1));
    ASSERT_EQ(b.call("unlock", creds("skew@x.y")).value, true);
    EXPECT_EQ(b.row("r").data_json, R"("one")");

    // B's later edit reaches A, whatever A's clock says.
    b.save("r", R"("two")");
    EXPECT_EQ(b.call("sync_now").value, counts(0, 1));
    EXPECT_EQ(a.call("sync_now").value, counts(1, 0));
    EXPECT_EQ(a.row("r").data_json, R"("two")");
    EXPECT_TRUE(a.row("r").synced);

    // A's later edit is taken by the server, even stamped before B's by A's clock.
    a.save("r", R"("three")");
    EXPECT_EQ(a.call("sync_now").value, counts(0, 1));
    EXPECT_TRUE(a.row("r").synced);
    EXPECT_EQ(b.call("sync_now").value, counts(1, 0));
    EXPECT_EQ(b.row("r").data_json, R"("three")");

    // Nothing left to do on either side.
    EXPECT_EQ(a.call("sync_now").value, counts(0, 0));
    EXPECT_EQ(b.call("sync_now").value, counts(0, 0));
  }
}

TEST(TwoDevices, AnEditReplacedByAnotherDevicesIsReportedOnce) {
  test_support::AccountServer server;
  Device a(server);
  Device b(server);
  ASSERT_TRUE(a.call("signup", creds("both@x.y")).ok());
  a.save("r", R"("base")");
  a.save("s", R"("base")");
  EXPECT_EQ(a.call("sync_now").value, counts(0, 2));
  ASSERT_EQ(b.call("unlock", creds("both@x.y")).value, true);

  // Both edit r; B syncs first and wins. A's push is refused, not counted, and its edit
  // is replaced by B's: A is told so, once.
  a.save("r", R"("A's edit")");
  a.save("s", R"("A alone")");
  b.save("r", R"("B's edit")");
  EXPECT_EQ(b.call("sync_now").value, counts(0, 1));
  EXPECT_EQ(a.call("sync_now").value, (Json{{"pull", 1}, {"push", 1}, {"replaced", 1}}));
  EXPECT_EQ(a.row("r").data_json, R"("B's edit")");
  EXPECT_EQ(a.row("s").data_json, R"("A alone")");
  EXPECT_EQ(a.call("sync_now").value, counts(0, 0));
  EXPECT_EQ(b.call("sync_now").value, counts(1, 0));
  EXPECT_EQ(b.row("s").data_json, R"("A alone")");
}

}  // namespace
