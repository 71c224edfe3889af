// The running-query registry, alone and through the commands against PostgreSQL.
#include "database_queries/database_queries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/database/postgres.hpp"
#include "support/postgres_peer.hpp"
#include "support/test_app.hpp"

namespace database_queries {
namespace {

using namespace std::chrono_literals;

// Each test gets its own map, so ids cannot collide across tests.
std::shared_ptr<QueryMap> new_map() { return std::make_shared<QueryMap>(); }

TEST(QueryRegistry, RequestIds) {
  auto map = new_map();
  // An empty id and a 101-byte id are both refused. A 100-byte id of 0xff is accepted, so the
  // limit counts bytes and does not require valid UTF-8.
  EXPECT_EQ(Registration::pending(map, "").error(), kInvalidRequestId);
  EXPECT_EQ(Registration::pending(map, std::string(101, 'x')).error(), kInvalidRequestId);
  {
    auto hundred = Registration::pending(map, std::string(100, '\xff'));
    ASSERT_TRUE(hundred);
    auto first = Registration::pending(map, "q");
    ASSERT_TRUE(first);
    // While first is alive the id q stays taken: a second registration is refused and find still
    // returns first's control.
    EXPECT_EQ(Registration::pending(map, "q").error(), kDuplicateRequestId);
    EXPECT_EQ(find(*map, "q").value(), first->control());  // the running query keeps its id
  }
  // Leaving the block destroys the registrations and removes q from the map, so find succeeds with
  // null.
  EXPECT_EQ(find(*map, "q").value(), nullptr);
  EXPECT_TRUE(Registration::pending(map, "q"));  // reusable once the first has ended
}

TEST(QueryRegistry, CancelBeforeActivationAndAfterFinish) {
  auto map = new_map();
  auto r = Registration::pending(map, "early");
  ASSERT_TRUE(r);
  // Cancelling a pending registration succeeds and marks it. A later activate then refuses with
  // kCancelled, so a query cancelled before it starts never gets a target.
  EXPECT_TRUE(cancel_control(*r->control()));
  EXPECT_TRUE(r->is_cancelled());
  EXPECT_EQ(r->activate(Finished{}).error(), kCancelled);
  // The driver stops before it connects: port 1 would fail with another text.
  commands::PostgresConfig nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.port = 1;
  nowhere.user = "u";
  EXPECT_EQ(commands::postgres_query_registered(nowhere, "select 1", false, &*r).error(), kCancelled);

  auto done = Registration::pending(map, "done");
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->activate(Postgres{}));
  // After finish, a cancel still succeeds but does not mark the registration as cancelled.
  done->finish();
  EXPECT_TRUE(cancel_control(*done->control()));
  EXPECT_FALSE(done->is_cancelled());
}

TEST(QueryRegistry, BrokenLocksRefuseDecisions) {
  auto map = new_map();
  auto r = Registration::pending(map, "a");
  ASSERT_TRUE(r);
  try {
    // Throwing while the target's lock guard is alive leaves that lock broken. Cancel and activate
    // then answer kStateUnavailable instead of deciding.
    auto held = r->control()->target.lock();
    throw std::runtime_error("driver failed while holding the target");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cancel_control(*r->control()).error(), kStateUnavailable);
  EXPECT_EQ(r->activate(Pending{}).error(), kStateUnavailable);
  try {
    // The same holds for the map's own lock: new registrations and lookups answer
    // kStateUnavailable.
    auto held = map->lock();
    throw std::runtime_error("failed while holding the map");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Registration::pending(map, "b").error(), kStateUnavailable);
  EXPECT_EQ(find(*map, "a").error(), kStateUnavailable);
}

// Drives commands through the dispatcher, as the window does.
class QueryCommands : public ::testing::Test {
 protected:
  // Answers {ok, value}.
  std::pair<bool, util::Json> call_now(const std::string& command, util::Json args) {
    auto answer = app_.call("tool-database", command, std::move(args));
    return {answer.ok(), answer.value};
  }

  // True only when the lookup succeeds and finds a non-null control, that is, while the id is
  // still registered.
  bool registered(const std::string& id) {
    auto control = find(*app_.state().database_queries, id);
    return control && *control;
  }

  test_support::TestApp app_{test_support::memory_keychain()};
};

TEST_F(QueryCommands, ClassifyAndUnknownCancel) {
  auto classified = call_now("database_classify_sql", {{"engine", "postgres"}, {"sql", "delete from t"}});
  EXPECT_TRUE(classified.first);
  // The classified answer serializes with reason null for a plain delete on table t.
  EXPECT_EQ(util::dump_compact(classified.second),
            R"({"kind":"write","operation":"delete","table":"t","reason":null})");
  auto unknown = call_now("cancel_database_query", {{"requestId", "never-registered"}});
  EXPECT_TRUE(unknown.first);
  EXPECT_TRUE(unknown.second.is_null());
  // An unknown id succeeds with null, while a missing requestId is an error.
  auto missing = call_now("cancel_database_query", util::Json::object());
  EXPECT_FALSE(missing.first);
}

// A cancel dispatched right behind its query, before the query's task has run, still
// stops it: the id is registered when the query is dispatched.
TEST_F(QueryCommands, CancelRightBehindPostgresQuery) {
  auto peer = test_support::postgres_peer();
  // Without a reachable PostgreSQL peer the test returns early and passes.
  if (!peer) return;
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "behind-" + std::to_string(i);
    // start dispatches without waiting, so the cancel follows right behind the query. Forty rounds
    // make it likely that some cancels land before the query's task runs.
    auto query = app_.start("tool-database", "database_postgres_query",
                            {{"config", peer->config_json()},
                             {"sql", "select pg_sleep(30)"},
                             {"confirmed", false},
                             {"requestId", id}});
    auto cancel = app_.start("tool-database", "cancel_database_query", {{"requestId", id}});
    auto cancelled = cancel.wait(20s);
    EXPECT_EQ(cancelled.outcome, lib::Outcome::kOk) << cancelled.value;
    auto answer = query.wait(20s);
    EXPECT_EQ(answer.outcome, lib::Outcome::kError);
    EXPECT_EQ(answer.value, "查询已取消");
    // Either way the query ends with the cancelled error, and its id is no longer registered.
    EXPECT_FALSE(registered(id));
  }
}

TEST_F(QueryCommands, CancelRunningPostgresQuery) {
  auto peer = test_support::postgres_peer();
  if (!peer) return;
  auto query = app_.start("tool-database", "database_postgres_query",
                          {{"config", peer->config_json()},
                           {"sql", "select pg_sleep(30)"},
                           {"confirmed", false},
                           {"requestId", "sleep-1"}});
  // Wait until the statement runs on the server.
  test_support::PostgresAdmin admin(*peer);
  // Polls for up to 200 times 25 ms, about 5 s, until the sleep shows as active on the server
  // under this application's name. The loop does not fail if the sleep never appears.
  for (int i = 0; i < 200; ++i) {
    if (admin.exec("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = 'select pg_sleep(30)' "
                   "AND application_name = 'Kavo Velto'") == "1") {
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  auto duplicate =
      call_now("database_postgres_query",
               {{"config", peer->config_json()}, {"sql", "select 1"}, {"confirmed", false}, {"requestId", "sleep-1"}});
  // While sleep-1 is registered, reusing its id is refused. An empty id is refused with its own
  // text.
  EXPECT_FALSE(duplicate.first);
  EXPECT_EQ(duplicate.second, "查询请求标识重复");
  auto invalid =
      call_now("database_postgres_query",
               {{"config", peer->config_json()}, {"sql", "select 1"}, {"confirmed", false}, {"requestId", ""}});
  EXPECT_EQ(invalid.second, "查询请求标识无效");

  const auto started = std::chrono::steady_clock::now();
  auto cancelled = call_now("cancel_database_query", {{"requestId", "sleep-1"}});
  EXPECT_TRUE(cancelled.first) << cancelled.second;
  auto answer = query.wait(20s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.outcome, lib::Outcome::kError);
  EXPECT_EQ(answer.value, "查询已取消");
  // Far below the 30 s the statement would take; the cancel itself is a round trip.
  EXPECT_LT(elapsed, 10s);
  std::cout << "cancel took " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
  EXPECT_FALSE(registered("sleep-1"));

  auto again =
      call_now("database_postgres_query",
               {{"config", peer->config_json()}, {"sql", "select 1"}, {"confirmed", false}, {"requestId", "sleep-1"}});
  // Once the cancelled query has ended, its id can be used again.
  EXPECT_TRUE(again.first) << again.second;
}

}  // namespace
}  // namespace database_queries
