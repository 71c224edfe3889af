/*
 * Tests the dispatcher that maps command names to registered handlers, decodes a JSON argument
 * object into typed parameters by listed keys, and answers through a responder with an outcome and
 * a value. The fixture builds a state over an in-memory store and keychain, a headless shell, a
 * two-worker runtime and a dispatcher, registers echoing handlers under real command names, and
 * call starts one invocation and waits for its answer. The tests cover decode errors and their
 * texts, a nesting depth limit, unregistered names, error objects and channel messages, text
 * replies, and how synchronous and asynchronous commands are ordered and placed on worker threads.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/headless_shell.hpp"
#include "platform/keychain_memory.hpp"
#include "platform/one_shot.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace {

using lib::Outcome;
using util::Json;
namespace net = boost::asio;

// A state of the test's own: in-memory store and keychain.
std::unique_ptr<state::AppState> new_state(const std::filesystem::path& dir) {
  // ":memory:" keeps the store out of the file system; the directory still comes from the test's
  // temporary folder.
  return state::AppState::new_in(":memory:", dir, {.keychain = std::make_shared<platform::MemoryKeychain>()});
}

// A dispatcher whose handlers echo what they decoded, registered under real command names
// with the argument types of the command table.
class DispatcherTest : public testing::Test {
 protected:
  // Members are built in declaration order, dir_, shell_, state_, runtime_, dispatcher_, so dir_
  // exists before its path is used and the state, shell and runtime exist before the dispatcher
  // takes references to them.
  DispatcherTest() : state_(new_state(dir_.path())), runtime_(2), dispatcher_(*state_, shell_, runtime_) {
    // Key names are listed in the order of the parameters after Context; each handler echoes what
    // it decoded as a JSON array so a case can see the exact typed values.
    dispatcher_.async(
        "ssh_resize", {"sessionId", "cols", "rows"},
        [](lib::Context, std::string id, std::uint32_t cols, std::uint32_t rows) -> net::awaitable<lib::Reply> {
          co_return Json{id, cols, rows};
        });
    dispatcher_.async("ssh_write", {"sessionId", "bytes"},
                      [](lib::Context, std::string, std::vector<std::uint8_t> bytes) -> net::awaitable<lib::Reply> {
                        co_return Json(bytes);
                      });
    dispatcher_.async("ssh_forget_host", {"host", "port"},
                      [](lib::Context, std::string host, std::uint16_t port) -> net::awaitable<lib::Reply> {
                        co_return Json{host, port};
                      });
    dispatcher_.async(
        "ssh_ack_output", {"sessionId", "sequence"},
        [](lib::Context, std::string, std::uint64_t seq) -> net::awaitable<lib::Reply> { co_return Json(seq); });
    // The optional requestId decodes from a missing key or from null as nullopt, echoed back as
    // null.
    dispatcher_.async("database_postgres_query", {"config", "sql", "confirmed", "requestId"},
                      [](lib::Context, Json config, std::string sql, bool confirmed,
                         std::optional<std::string> request) -> net::awaitable<lib::Reply> {
                        co_return Json{config, sql, confirmed, request ? Json(*request) : Json(nullptr)};
                      });
    // A value answered as JSON text; "bad" answers an error object instead.
    dispatcher_.async_text("ssh_transfer_snapshot", {"sessionId"},
                           [](lib::Context, std::string id) -> net::awaitable<lib::TextReply> {
                             if (id == "bad") co_return util::Err<Json>{Json{{"code", "config"}}};
                             // dump_compact escapes the id, so an id with quotes still gives valid
                             // JSON text.
                             co_return lib::JsonText{R"([{"id":)" + util::dump_compact(Json(id)) + "}]"};
                           });
    // Synchronous handlers take Context by reference and return a Reply directly; asynchronous
    // ones take Context by value and return an awaitable.
    dispatcher_.sync("markdown_prepare_images", {"sourcePath", "targetPath", "hrefs"},
                     [](lib::Context&, std::optional<std::string> source, std::string target,
                        std::vector<std::string> hrefs) -> lib::Reply {
                       return Json{source ? Json(*source) : Json(nullptr), target, hrefs};
                     });
    dispatcher_.sync("save_api_workspace", {"workspace"},
                     [](lib::Context&, Json workspace) -> lib::Reply { return workspace; });
    // No keys are listed, so any argument object is accepted; the reply is the window name the
    // call came from.
    dispatcher_.sync("window_glass_mode", {}, [](lib::Context& ctx) -> lib::Reply { return Json(ctx.window); });
    dispatcher_.sync("get_api_secret", {"key"},
                     [](lib::Context&, std::string) -> lib::Reply { return lib::text_error("无效的凭据标识"); });
    // The channel parameter is decoded from an argument object; the handler sends two messages and
    // then answers with an error object.
    dispatcher_.async("install_store_updates", {"progress"},
                      [](lib::Context, platform::ChannelPtr progress) -> net::awaitable<lib::Reply> {
                        progress->send(Json{{"event", "started"}});
                        progress->send(Json{{"event", "finished"}});
                        co_return util::Err<Json>{Json{{"code", "unsupported"}, {"hresult", nullptr}}};
                      });
  }
  // Stops the runtime's workers in the body, before the dispatcher, runtime and state members are
  // destroyed.
  ~DispatcherTest() override { runtime_.shutdown(); }

  // Waits for the single answer; window defaults to "main".
  test_support::Answer call(const std::string& cmd, Json args, const std::string& window = "main") {
    return test_support::start_call(dispatcher_, shell_, window, cmd, std::move(args)).wait();
  }

  test_support::TempDir dir_;
  platform::HeadlessShell shell_;
  std::unique_ptr<state::AppState> state_;
  platform::Runtime runtime_;
  lib::Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, DecodesArgumentsOrRefusesThemBeforeTheHandlerRuns) {
  struct Case {
    const char* command;
    const char* args;
    Outcome outcome;
    const char* value;
  };
  // Extra keys are ignored, unsigned bounds are exact (4294967295 passes and 4294967296 fails for
  // u32, 65535 passes and 65536 fails for u16), and floats fail even when whole, since 1e3 is
  // named as 1000.0. Numbers sent as strings fail too. Keys are checked in listed order, so
  // {"cols":-1} is refused for the missing sessionId, not for cols.
  const Case kCases[] = {
      {"ssh_resize", R"({"sessionId":"s","cols":80,"rows":24})", Outcome::kOk, R"(["s",80,24])"},
      {"ssh_resize", R"({"sessionId":"s","cols":4294967295,"rows":0,"extra":1})", Outcome::kOk,
       R"(["s",4294967295,0])"},
      {"ssh_resize", R"({"sessionId":"s","cols":-1,"rows":24})", Outcome::kRejected,
       R"("invalid args `cols` for command `ssh_resize`: invalid value: integer `-1`, expected u32")"},
      {"ssh_resize", R"({"sessionId":"s","cols":1.5,"rows":24})", Outcome::kRejected,
       R"("invalid args `cols` for command `ssh_resize`: invalid type: floating point `1.5`, expected u32")"},
      {"ssh_resize", R"({"sessionId":"s","cols":4294967296,"rows":24})", Outcome::kRejected,
       R"("invalid args `cols` for command `ssh_resize`: invalid value: integer `4294967296`, expected u32")"},
      {"ssh_resize", R"({"sessionId":"s","cols":"80","rows":24})", Outcome::kRejected,
       R"("invalid args `cols` for command `ssh_resize`: invalid type: string \"80\", expected u32")"},
      // The first bad argument in table order is the one named.
      {"ssh_resize", R"({"cols":-1})", Outcome::kRejected,
       R"("invalid args `sessionId` for command `ssh_resize`: missing required key sessionId")"},
      {"ssh_resize", R"({"sessionId":null,"cols":1,"rows":1})", Outcome::kRejected,
       R"("invalid args `sessionId` for command `ssh_resize`: invalid type: null, expected a string")"},
      {"ssh_write", R"({"sessionId":"s","bytes":[0,255]})", Outcome::kOk, "[0,255]"},
      {"ssh_write", R"({"sessionId":"s","bytes":[256]})", Outcome::kRejected,
       R"("invalid args `bytes` for command `ssh_write`: invalid value: integer `256`, expected u8")"},
      {"ssh_write", R"({"sessionId":"s","bytes":"AA=="})", Outcome::kRejected,
       R"("invalid args `bytes` for command `ssh_write`: invalid type: string \"AA==\", expected a sequence")"},
      {"ssh_forget_host", R"({"host":"h","port":65535})", Outcome::kOk, R"(["h",65535])"},
      {"ssh_forget_host", R"({"host":"h","port":65536})", Outcome::kRejected,
       R"("invalid args `port` for command `ssh_forget_host`: invalid value: integer `65536`, expected u16")"},
      {"ssh_ack_output", R"({"sessionId":"s","sequence":18446744073709551615})", Outcome::kOk, "18446744073709551615"},
      {"ssh_ack_output", R"({"sessionId":"s","sequence":1e3})", Outcome::kRejected,
       R"("invalid args `sequence` for command `ssh_ack_output`: invalid type: floating point `1000.0`, expected u64")"},
      {"database_postgres_query", R"({"config":{},"sql":"x","confirmed":false})", Outcome::kOk,
       R"([{},"x",false,null])"},
      {"database_postgres_query", R"({"config":{},"sql":"x","confirmed":false,"requestId":null})", Outcome::kOk,
       R"([{},"x",false,null])"},
      {"database_postgres_query", R"({"config":{},"sql":"x","confirmed":true,"requestId":"r1"})", Outcome::kOk,
       R"([{},"x",true,"r1"])"},
      {"database_postgres_query", R"({"config":{},"sql":"x","confirmed":false,"requestId":5})", Outcome::kRejected,
       R"("invalid args `requestId` for command `database_postgres_query`: invalid type: integer `5`, expected a string")"},
      {"database_postgres_query", R"({"config":{},"sql":"x","confirmed":"yes"})", Outcome::kRejected,
       R"("invalid args `confirmed` for command `database_postgres_query`: invalid type: string \"yes\", expected a boolean")"},
      {"markdown_prepare_images", R"({"targetPath":"/t","hrefs":["a","b"]})", Outcome::kOk, R"([null,"/t",["a","b"]])"},
      {"markdown_prepare_images", R"({"targetPath":"/t","hrefs":["a",1]})", Outcome::kRejected,
       R"("invalid args `hrefs` for command `markdown_prepare_images`: invalid type: integer `1`, expected a string")"},
      {"save_api_workspace", R"({"workspace":{"b":1,"a":[true]}})", Outcome::kOk, R"({"b":1,"a":[true]})"},
      {"save_api_workspace", R"({})", Outcome::kRejected,
       R"("invalid args `workspace` for command `save_api_workspace`: missing required key workspace")"},
      {"window_glass_mode", R"({})", Outcome::kOk, R"("main")"},
      {"window_glass_mode", R"({"anything":[1,2]})", Outcome::kOk, R"("main")"},
      {"get_api_secret", R"({"key":""})", Outcome::kError, R"("无效的凭据标识")"},
      {"install_store_updates", R"({"progress":"nope"})", Outcome::kRejected,
       R"("invalid args `progress` for command `install_store_updates`: invalid type: string \"nope\", expected a channel")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Both sides are compared as dumped text, so the expected value must come out exactly as the
    // echo does.
    auto answer = call(c.command, Json::parse(c.args));
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.value.dump(), Json::parse(c.value).dump());
  }
}

// Reading is iterative, but copying, sorting and writing recurse once per level: deep
// arguments are refused before any of that, even under a key no command reads.
TEST_F(DispatcherTest, RefusesArgumentsNestedTooDeep) {
  // nested(n) gives n arrays inside one another, written as n '[' followed by n ']'.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The argument object counts as one level, so a workspace of limit - 1 arrays reaches exactly
  // the limit and passes; with the limit at 512, 511 arrays pass and 512 are refused.
  const std::size_t limit = util::kMaxJsonDepth;  // the argument object is the first level
  struct Case {
    const char* command;
    std::string args;
    Outcome outcome;
  };
  const Case kCases[] = {
      {"save_api_workspace", R"({"workspace":)" + nested(limit - 1) + "}", Outcome::kOk},
      {"save_api_workspace", R"({"workspace":)" + nested(limit) + "}", Outcome::kRejected},
      {"save_api_workspace", R"({"workspace":)" + nested(60000) + "}", Outcome::kRejected},
      {"ssh_resize", R"({"sessionId":"s","cols":80,"rows":24,"unread":)" + nested(60000) + "}", Outcome::kRejected},
  };
  // The last case nests 60000 levels under a key ssh_resize never reads, and it is still refused.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.args.size()));
    auto answer = call(c.command, Json::parse(c.args));
    EXPECT_EQ(answer.outcome, c.outcome);
    if (c.outcome == Outcome::kRejected) {
      // The depth refusal names no argument, only the command, even when an argument key is
      // present.
      EXPECT_EQ(answer.value,
                "invalid args for command `" + std::string(c.command) + "`: nested deeper than 512 levels");
    }
  }
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  // Only names registered with this dispatcher are handled: case changes, a trailing space, a
  // plugin-style name, and is_logged_in, which appears in the command table but is not registered
  // here, all return false.
  for (const char* name : {"Ssh_resize", "ssh_resize ", "is_logged_in", "plugin:dialog|open"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dispatcher_.dispatch(lib::Invocation{name, Json::object(), "main", [](Outcome, Json) {}}));
  }
  // not_found_text puts the name in as given, without changing its case.
  EXPECT_EQ(lib::not_found_text("Lock"), "command Lock not found");
}

TEST_F(DispatcherTest, ErrorObjectsAndChannelsReachTheCaller) {
  std::vector<Json> messages;
  // The sink records each channel message with its window and channel id, so the test can check
  // where it was sent and in what order.
  shell_.set_channel_sink([&](const std::string& window, const std::string& name, const Json& message) {
    messages.push_back(Json{window, name, message});
  });
  // The progress argument is an object holding the channel id p1, which decodes into the
  // ChannelPtr.
  auto answer = call("install_store_updates", Json{{"progress", {{"$channel", "p1"}}}});
  EXPECT_EQ(answer.outcome, Outcome::kError);
  EXPECT_EQ(answer.value.dump(), R"({"code":"unsupported","hresult":null})");
  // Both messages arrive, in send order, and the handler's error object still reaches the caller
  // as an error value.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].dump(), R"(["main","p1",{"event":"started"}])");
  EXPECT_EQ(messages[1].dump(), R"(["main","p1",{"event":"finished"}])");
}

TEST_F(DispatcherTest, TextValuesPassAsTextOrAsValues) {
  // The trailing true makes start_call give the call a text responder.
  auto call_text = [&](const char* id) {
    return test_support::start_call(dispatcher_, shell_, "main", "ssh_transfer_snapshot", Json{{"sessionId", id}}, true)
        .wait();
  };
  // A caller that takes text gets it as the command wrote it.
  auto text = call_text("s-\"1\"");
  EXPECT_EQ(text.outcome, Outcome::kOk);
  EXPECT_EQ(text.text, std::optional<std::string>(R"([{"id":"s-\"1\""}])"));
  // Errors stay values.
  auto failed = call_text("bad");
  EXPECT_EQ(failed.outcome, Outcome::kError);
  // An error answer carries no text, only the error object as its value.
  EXPECT_FALSE(failed.text.has_value());
  EXPECT_EQ(failed.value, (Json{{"code", "config"}}));
  // A caller without a text responder gets the value read back.
  auto value = call("ssh_transfer_snapshot", Json{{"sessionId", "s2"}});
  EXPECT_EQ(value.outcome, Outcome::kOk);
  EXPECT_EQ(value.value, Json::parse(R"([{"id":"s2"}])"));
}

// A caller that sends its next command the moment an answer arrives (here from inside
// the answer itself, on the worker that sent it) finds that worker free again: commands
// sent one after another keep to one warm thread instead of hopping between workers.
TEST(DispatcherOrder, CommandsSentOneAfterAnotherStayOnOneWorker) {
  test_support::TempDir dir;
  platform::HeadlessShell shell;
  auto state = new_state(dir.path());
  platform::Runtime runtime(4);
  lib::Dispatcher d(*state, shell, runtime);
  d.async("verify_code", {"phone", "code"}, [](lib::Context, std::string, std::string) -> net::awaitable<lib::Reply> {
    co_return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  });

  constexpr int kCalls = 20;
  std::mutex mu;
  std::vector<Json> threads;
  std::promise<void> all_answered;
  // Held in a std::function so the responder can call it again through the captured reference.
  std::function<void()> send_next = [&] {
    d.dispatch({"verify_code", Json{{"phone", "p"}, {"code", "1"}}, "main", [&](Outcome, Json v) {
                  bool more = false;
                  {
                    std::lock_guard lock(mu);
                    threads.push_back(std::move(v));
                    more = threads.size() < kCalls;
                  }
                  if (more) {
                    send_next();
                  } else {
                    // Set once, when the 20th answer is recorded.
                    all_answered.set_value();
                  }
                }});
  };
  send_next();
  // The 30-second wait turns a stalled chain into a failure instead of a hang; the runtime is shut
  // down before the assertion can return early.
  const bool answered = all_answered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  runtime.shutdown();
  ASSERT_TRUE(answered);
  std::lock_guard lock(mu);
  // Every recorded hash must equal the first, so all 20 handlers ran on one thread.
  for (const auto& t : threads) EXPECT_EQ(t, threads.front());
}

TEST(DispatcherOrder, SyncRunsInArrivalOrderAsyncAnswersInCompletionOrder) {
  test_support::TempDir dir;
  platform::HeadlessShell shell;
  auto state = new_state(dir.path());
  platform::Runtime runtime(4);
  lib::Dispatcher d(*state, shell, runtime);

  std::mutex mu;
  std::vector<std::string> answers;
  // Each responder keeps its own copy of the label and appends "label=value" under the mutex.
  auto record = [&](std::string what) {
    return [&, what](Outcome, Json v) {
      std::lock_guard lock(mu);
      answers.push_back(what + "=" + v.dump());
    };
  };

  // The first asynchronous call cannot finish before the second one has answered.
  auto [release, released] = platform::OneShot<int>::make();
  auto gate = std::make_shared<platform::OneShot<int>::Receiver>(std::move(released));
  auto sender = std::make_shared<platform::OneShot<int>::Sender>(std::move(release));
  d.async("send_code", {"phone"}, [gate](lib::Context, std::string phone) -> net::awaitable<lib::Reply> {
    // send_code waits here until async2's responder sends 7; value_or(-1) covers a receive with no
    // value.
    auto v = co_await gate->receive();
    co_return Json(phone + ":" + std::to_string(v.value_or(-1)));
  });
  d.async("verify_code", {"phone", "code"},
          [](lib::Context, std::string phone, std::string) -> net::awaitable<lib::Reply> { co_return Json(phone); });
  std::atomic<int> in_sync{0};
  // fetch_add returns the count from before the call, so a value other than 0 means two
  // synchronous handlers ran at the same time.
  d.sync("get_api_secret", {"key"}, [&](lib::Context&, std::string tool) -> lib::Reply {
    EXPECT_EQ(in_sync.fetch_add(1), 0) << "synchronous commands overlapped";
    in_sync.fetch_sub(1);
    return Json(tool);
  });

  // Dispatch order is async1, three sync calls, then async2; the expected answers show the order
  // in which they finish.
  d.dispatch({"send_code", Json{{"phone", "first"}}, "main", record("async1")});
  for (int i = 0; i < 3; ++i) d.dispatch({"get_api_secret", Json{{"key", std::to_string(i)}}, "main", record("sync")});
  // async2's answer is recorded first, and only then is the gate released, so async1 answers after
  // it with "first:7".
  auto second_answered = [&, sender](Outcome o, Json v) {
    record("async2")(o, std::move(v));
    sender->send(7);
  };
  d.dispatch({"verify_code", Json{{"phone", "second"}, {"code", "1"}}, "main", second_answered});

  // Polls for up to 600 × 10 ms, about 6 seconds, until all five answers arrive.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard lock(mu);
      if (answers.size() == 5) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runtime.shutdown();
  ASSERT_EQ(answers.size(), 5u);
  // Synchronous answers come back before dispatch returns, in order.
  EXPECT_EQ(answers[0], R"(sync="0")");
  EXPECT_EQ(answers[1], R"(sync="1")");
  EXPECT_EQ(answers[2], R"(sync="2")");
  EXPECT_EQ(answers[3], R"(async2="second")");
  EXPECT_EQ(answers[4], R"(async1="first:7")");
}

}  // namespace
