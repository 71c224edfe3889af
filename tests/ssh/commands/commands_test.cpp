// The SSH commands driven through the dispatcher exactly as the window calls them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/headless_shell.hpp"
#include "platform/keychain_memory.hpp"
#include "ssh/commands/terminal_events.hpp"
#include "support/coro.hpp"
#include "support/test_app.hpp"

namespace ssh::commands {
namespace {

namespace fs = std::filesystem;
using util::Json;

using Call = test_support::Answer;

// Numbers are unsigned, as the parsed JSON of the interface is.
class SshCommands : public testing::Test {
 protected:
  Call call(const std::string& window, const std::string& command, Json args = Json::object()) {
    return app_.call(window, command, std::move(args));
  }
  // Builds the whole error value the commands answer with, "details" null included, so a test
  // compares the entire answer rather than only its code.
  static Json error(const char* code, const char* context) {
    return Json{{"code", code}, {"context", context}, {"details", nullptr}};
  }
  // Each call makes a fresh v4 id, so every save adds a separate profile. The "credential_saved"
  // sent here is not kept: a saved profile reports false until a secret is stored (see the check
  // after the first save).
  Json new_profile(const char* auth = "password") {
    Json p = {{"id", util::Uuid::v4().to_string()},
              {"name", "web"},
              {"host", "example.org"},
              {"port", 22u},
              {"username", "deploy"},
              {"auth", auth},
              {"credential_saved", true},
              {"connect_timeout_ms", 15000u}};
    if (std::string(auth) == "private_key") p["private_key_path"] = "/home/me/.ssh/id_ed25519";
    return p;
  }

  // Shared with the app so a test can look into stored entries and make a keychain operation fail
  // on demand.
  std::shared_ptr<platform::MemoryKeychain> keychain_ = test_support::memory_keychain();
  // The options open only "tool-ssh"; the tests expect credential reads and host-key commands from
  // any other name, even "main" or "Tool-SSH", to come back as the config error.
  test_support::TestApp app_{keychain_, {.windows = {"tool-ssh"}}};
  const fs::path dir_ = app_.data_dir();
};

// A time that an offset moves out of years 0000 to 9999 was once stored in a form the
// next load refused, and every profile command failed until the file was edited.
TEST_F(SshCommands, LastUsedAtOutsideTheFourDigitYearsIsRefusedOnArrival) {
  // Both lie outside once brought to UTC: 0000-01-01T00:00 at +00:01 falls on the day before year
  // 0000, and 9999-12-31T23:59:59 at -00:01 becomes 10000-01-01T00:00:59.
  for (const char* bad : {"0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    SCOPED_TRACE(bad);
    Json profile = new_profile();
    profile["last_used_at"] = bad;
    Call saved = call("main", "ssh_save_connection", {{"connection", profile}});
    EXPECT_EQ(saved.outcome, lib::Outcome::kRejected);
    EXPECT_NE(saved.value.get<std::string>().find("invalid RFC 3339 date-time"), std::string::npos) << saved.value;
  }
  Json profile = new_profile();
  // One minute earlier stays inside: 23:58:59 at -00:01 is 23:59:59 UTC, the last second of 9999,
  // and the listing gives it back normalized to "Z".
  profile["last_used_at"] = "9999-12-31T23:58:59-00:01";
  ASSERT_EQ(call("main", "ssh_save_connection", {{"connection", profile}}).outcome, lib::Outcome::kOk);
  Call listed = call("main", "ssh_list_connections");
  ASSERT_EQ(listed.outcome, lib::Outcome::kOk) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["last_used_at"], "9999-12-31T23:59:59Z");
}

TEST_F(SshCommands, ProfilesAndCredentialsEndToEnd) {
  // Listing an empty store answers an empty array and creates no "ssh" folder.
  EXPECT_EQ(call("main", "ssh_list_connections").value, Json::array());
  EXPECT_FALSE(fs::exists(dir_ / "ssh"));

  Call saved = call("main", "ssh_save_connection", {{"connection", new_profile("private_key")}});
  ASSERT_EQ(saved.outcome, lib::Outcome::kOk) << saved.value;
  EXPECT_EQ(saved.value["credential_saved"], false);
  const std::string id = saved.value["id"];

  Call with_secret = call("main", "ssh_save_credential", {{"connectionId", id}, {"secret", "phrase"}});
  EXPECT_EQ(with_secret.value["credential_saved"], true);
  // The secret is stored under the profile id with the auth kind as suffix.
  EXPECT_TRUE(*keychain_->exists("com.kavovelto.ssh", id + ":private_key"));
  EXPECT_EQ(call("main", "ssh_credential_status", {{"connectionId", id}, {"auth", "private_key"}}).value, true);
  // An id with no profile and no secret answers false rather than an error.
  EXPECT_EQ(
      call("main", "ssh_credential_status", {{"connectionId", util::Uuid::v4().to_string()}, {"auth", "password"}})
          .value,
      false);

  // From "main" even a malformed id gets the window error, so the caller's window is checked
  // before the arguments.
  EXPECT_EQ(call("main", "ssh_read_credential", {{"connectionId", "not a uuid"}, {"auth", "password"}}).value,
            error("config", "SSH 命令只能从 SSH 工具窗口调用"));
  // The window name is compared case-sensitively.
  EXPECT_EQ(call("Tool-SSH", "ssh_read_credential", {{"connectionId", id}, {"auth", "private_key"}}).value,
            error("config", "SSH 命令只能从 SSH 工具窗口调用"));
  EXPECT_EQ(call("tool-ssh", "ssh_read_credential", {{"connectionId", id}, {"auth", "private_key"}}).value, "phrase");
  // Only the private-key secret was stored, so asking for the password answers credential_missing.
  EXPECT_EQ(call("tool-ssh", "ssh_read_credential", {{"connectionId", id}, {"auth", "password"}}).value,
            error("credential_missing", "未提供 SSH 凭据"));

  // A duplicate keeps the name but neither the stored secret nor the last use.
  Call copy = call("main", "ssh_duplicate_connection", {{"connectionId", id}});
  EXPECT_EQ(copy.value["name"], "web");
  EXPECT_EQ(copy.value["credential_saved"], false);
  EXPECT_EQ(copy.value["last_used_at"], nullptr);
  // A braced UUID is accepted, while a trailing space makes the id invalid.
  EXPECT_EQ(call("main", "ssh_duplicate_connection", {{"connectionId", "{" + id + "}"}}).outcome, lib::Outcome::kOk);
  EXPECT_EQ(call("main", "ssh_duplicate_connection", {{"connectionId", id + " "}}).value,
            error("config", "无效的连接 ID"));
  EXPECT_EQ(call("main", "ssh_duplicate_connection", {{"connectionId", util::Uuid::v4().to_string()}}).value,
            error("config", "连接不存在"));

  Json extra = new_profile();
  extra["extra"] = 1;
  // A field the profile format does not know rejects the whole save.
  EXPECT_EQ(call("main", "ssh_save_connection", {{"connection", extra}}).outcome, lib::Outcome::kRejected);

  // With removal denied the delete fails and keeps the profile: the list still holds the original
  // and the two duplicates, 1 + 2 = 3.
  keychain_->set_failure(platform::KeychainError::Kind::Denied, platform::MemoryKeychain::Op::Remove);
  EXPECT_EQ(call("main", "ssh_delete_connection", {{"connectionId", id}}).value,
            error("credential_delete_failed", "无法删除 SSH 凭据"));
  EXPECT_EQ(call("main", "ssh_list_connections").value.size(), 3u);
  keychain_->clear_failure();
  // Once the failure is cleared, the secret can be removed without deleting the profile, and the
  // listing then reports no credential.
  EXPECT_EQ(call("main", "ssh_clear_credential", {{"connectionId", id}}).value, nullptr);
  EXPECT_EQ(call("main", "ssh_list_connections").value[0]["credential_saved"], false);
  EXPECT_EQ(call("main", "ssh_delete_connection", {{"connectionId", id}}).value, nullptr);
  EXPECT_EQ(call("main", "ssh_list_connections").value.size(), 2u);
}

TEST_F(SshCommands, HostKeyCommands) {
  // The window check runs before the arguments are read, so even the invalid decision "nope" gets
  // the window error.
  EXPECT_EQ(call("main", "ssh_decide_host_key", {{"challengeId", "x"}, {"decision", "nope"}}).value,
            error("config", "SSH 命令只能从 SSH 工具窗口调用"));
  EXPECT_EQ(call("tool-ssh", "ssh_decide_host_key", {{"challengeId", "x"}, {"decision", "save"}}).value,
            error("config", "无效的连接 ID"));
  const std::string id = util::Uuid::v4().to_string();
  // With a valid id, "Save" is still refused: decisions are matched case-sensitively.
  EXPECT_EQ(call("tool-ssh", "ssh_decide_host_key", {{"challengeId", id}, {"decision", "Save"}}).value,
            error("config", "无效的主机密钥决定"));
  // A well-formed decision for a question that was never asked answers host_trust.
  EXPECT_EQ(call("tool-ssh", "ssh_decide_host_key", {{"challengeId", id}, {"decision", "save"}}).value,
            error("host_trust", "主机密钥确认不存在或已处理"));
  EXPECT_EQ(call("main", "ssh_forget_host", {{"host", "h"}, {"port", 22u}}).value,
            error("config", "SSH 命令只能从 SSH 工具窗口调用"));
  // 65536 does not fit a 16-bit port, so the call is rejected before the command runs.
  EXPECT_EQ(call("tool-ssh", "ssh_forget_host", {{"host", "h"}, {"port", 65536u}}).outcome, lib::Outcome::kRejected);
  // A host name carrying its own port is refused; a bracketed IPv6 literal is accepted and answers
  // false here.
  EXPECT_EQ(call("tool-ssh", "ssh_forget_host", {{"host", "h:22"}, {"port", 22u}}).value,
            error("host_trust", "无效的 SSH 主机名"));
  EXPECT_EQ(call("tool-ssh", "ssh_forget_host", {{"host", "[::1]"}, {"port", 22u}}).value, false);

  // A changed key reports both fingerprints in its details.
  auto changed = SshError::host(known_hosts::HostKeyError::changed("SHA256:old", "SHA256:new")).to_json();
  EXPECT_EQ(
      util::dump_compact(changed),
      R"({"code":"host_key_changed","context":"已保存的 SSH 主机密钥已变化","details":{"new_fingerprint_sha256":"SHA256:new","old_fingerprint_sha256":"SHA256:old"}})");
}

// Stands in for a session's publisher: the window's question stays open until the
// window is closed.
class QuietPublisher : public known_hosts::HostChallengePublisher {
 public:
  // Reports the question as delivered at once and sends nothing, so verify keeps waiting for a
  // decision that never comes.
  net::awaitable<util::Result<void, known_hosts::HostKeyError>> publish(known_hosts::HostChallenge) override {
    co_return util::Result<void, known_hosts::HostKeyError>{};
  }
};

TEST_F(SshCommands, ClosingTheWindowCancelsItsQuestions) {
  auto& state = app_.state();
  const auto owner = state.ssh_owner_for_window("tool-ssh");
  // Shared: a test that fails early must not leave the task a dangling promise.
  auto done = std::make_shared<std::promise<known_hosts::HostKeyStatus>>();
  auto result = done->get_future();
  app_.runtime().spawn("verify", [&state, owner, done]() -> net::awaitable<void> {
    done->set_value(co_await state.host_trust->verify(owner, util::Uuid::v4(), "example.org", 22, "ssh-ed25519",
                                                      known_hosts::KeyBlob(32, 1), std::make_shared<QuietPublisher>()));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Busy-waits, up to 20 s, until the spawned task has registered its question.
  while (state.host_trust->pending_count() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the question was never asked";
    std::this_thread::yield();
  }
  // Releasing a window that holds no owner answers false and cancels nothing.
  EXPECT_FALSE(state.release_ssh_owner("main"));
  // Releasing the real owner answers it and cancels its open question, ending verify with
  // DecisionCanceled.
  EXPECT_EQ(state.release_ssh_owner("tool-ssh"), owner);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the question was not cancelled";
  EXPECT_EQ(result.get().error().kind, known_hosts::HostKeyError::Kind::DecisionCanceled);
  // The window gets a new owner afterwards, so old questions cannot match it.
  EXPECT_NE(state.ssh_owner_for_window("tool-ssh"), owner);
}

TEST(TerminalEvents, NumberingAndFinishing) {
  using session::SessionState;
  platform::HeadlessShell shell;
  std::mutex mu;
  std::vector<Json> sent;
  shell.set_channel_sink([&](const std::string&, const std::string&, const Json& m) {
    std::lock_guard lock(mu);
    sent.push_back(m);
  });
  shell.open_window("tool-ssh");
  auto channel = shell.channel("tool-ssh", Json{{"$channel", "events"}});
  session::SessionRegistry registry;
  const known_hosts::HostOwner owner{"tool-ssh", util::Uuid::v4()};
  // One counter numbers every message on the channel, whichever session sends it.
  auto counter = make_sequence_counter();
  test_support::run([&]() -> net::awaitable<void> {
    auto a = (co_await registry.reserve(owner))->first;
    EXPECT_EQ(*emit_terminal(*channel, counter, a, StateEvent{SessionState::kConnecting}), 1u);
    EXPECT_EQ(*emit_terminal(*channel, counter, a, OutputEvent{}), 2u);
    // A reserved session cannot move straight to connected; the refused event takes no number, so
    // the failure below is sequence 3.
    auto refused = co_await emit_session_state(registry, channel, counter, owner, a, SessionState::kConnected);
    EXPECT_EQ(refused.error().context, "SSH 会话当前不能执行此操作");
    session::SessionTransportError timeout{session::SessionTransportError::Kind::ConnectTimeout};
    // Sends a failure event (3) and then the failed state (4).
    co_await finish_failed(registry, channel, counter, owner, a, timeout);
    EXPECT_EQ(*co_await registry.status(owner, a), SessionState::kFailed);

    auto b = (co_await registry.reserve(owner))->first;
    EXPECT_TRUE(co_await registry.disconnect(owner, b));
    // After a requested disconnect only the closed state is sent (5), with no failure event.
    co_await finish_failed(registry, channel, counter, owner, b, timeout);  // a requested disconnect: closed
    EXPECT_EQ(*co_await registry.status(owner, b), SessionState::kClosed);
  }());
  // Connecting, output, failure, failed and closed: the refused state was never sent.
  ASSERT_EQ(sent.size(), 5u);
  const std::string a = sent[0]["session_id"];
  EXPECT_EQ(util::dump_compact(sent[0]),
            R"({"session_id":")" + a + R"(","sequence":1,"kind":"state","state":"connecting"})");
  EXPECT_EQ(util::dump_compact(sent[1]), R"({"session_id":")" + a + R"(","sequence":2,"kind":"output","bytes":""})");
  EXPECT_EQ(util::dump_compact(sent[2]),
            R"({"session_id":")" + a +
                R"(","sequence":3,"kind":"failure","code":"connect_timeout","context":"SSH 连接超时"})");
  EXPECT_EQ(sent[3]["state"], "failed");
  EXPECT_EQ(sent[3]["sequence"], 4);
  EXPECT_EQ(sent[4]["state"], "closed");
  EXPECT_EQ(sent[4]["sequence"], 5);

  shell.close_window("tool-ssh");
  // Once the window is closed, sending fails with its own context, yet the counter still advances
  // from 5 to 6.
  EXPECT_EQ(emit_terminal(*channel, counter, util::Uuid::v4(), StateEvent{SessionState::kClosed}).error().context,
            "SSH 终端窗口已关闭");
  EXPECT_EQ(counter->load(), 6u);  // the number was taken all the same
}

}  // namespace
}  // namespace ssh::commands
