// The file commands end to end: a session to the test sshd opens its SFTP client
// beside the terminal, and the SSH window lists, creates, renames and removes
// through it, and lists its own folders.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "state/app_state.hpp"
#include "support/coro.hpp"
#include "support/tcp_peers.hpp"
#include "support/sshd_peer.hpp"
#include "support/sshd_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace ssh::commands {
namespace {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono_literals;
using test_support::env;

// Each test gets a fresh TestApp with only the "tool-ssh" window and an in-memory keychain;
// without the test sshd the test fails rather than being skipped.
class SshSftp : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp stops the test before its body runs, so no body ever reaches a null
    // app_.
    if (!test_support::sshd_running()) GTEST_FAIL() << test_support::kSshdMissing;
    app_ = std::make_unique<test_support::TestApp>(test_support::memory_keychain(),
                                                   test_support::TestAppOptions{.windows = {"tool-ssh"}});
  }

  // The window defaults to "tool-ssh"; the window-rule checks pass "main" to be refused there.
  test_support::Answer call(const std::string& command, Json args, const std::string& window = "tool-ssh") {
    return app_->call(window, command, std::move(args));
  }
  // A failure is only recorded: the value is still returned, and the test goes on with whatever
  // came back.
  Json ok(const std::string& command, Json args) {
    auto a = call(command, std::move(args));
    EXPECT_TRUE(a.ok()) << command << ": " << a.value;
    return a.value;
  }
  // The error's code (empty for a success).
  std::string code(const std::string& command, Json args, const std::string& window = "tool-ssh") {
    // Success maps to "", an error object to its "code" ("?" if it has none), and any other error
    // value to its dump, so a mismatch shows the raw answer.
    auto a = call(command, std::move(args), window);
    if (a.ok()) return "";
    return a.value.is_object() ? a.value.value("code", "?") : a.value.dump();
  }

  // Connects without waiting for SFTP and checks that a listing is refused while the session is
  // still asking; on a failed connect the EXPECT records it and the id is returned anyway.
  std::string session(std::uint16_t port, const std::string& channel) {
    test_support::SshdSessionOptions options;
    options.wait_for_sftp = false;
    // Still waiting for the user: no SFTP client yet.
    options.while_asking = [&](const std::string& id) {
      EXPECT_EQ(code("ssh_list_directory", {{"sessionId", id}, {"path", "~"}}), "sftp_not_ready");
    };
    auto session = test_support::connect_sshd_session(*app_, port, channel, options);
    EXPECT_TRUE(session.ok()) << session.failure;
    return session.id;
  }

  // The first page of `path` once the session's client is ready (it opens beside the
  // terminal, shortly after "connected").
  Json first_listing(const std::string& id, const std::string& path) {
    // Polls up to 200 times 50 ms apart, about 10 s. Any error other than sftp_not_ready ends the
    // wait at once with a failure and null, so callers check is_object().
    for (int i = 0; i < 200; ++i) {
      auto a = call("ssh_list_directory", {{"sessionId", id}, {"path", path}});
      if (a.ok()) return a.value;
      if (a.value.value("code", "") != "sftp_not_ready") {
        ADD_FAILURE() << a.value;
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the SFTP client did not become ready";
    return nullptr;
  }

  std::unique_ptr<test_support::TestApp> app_;
};

TEST_F(SshSftp, BrowseCreateRenameAndRemoveThroughTheSession) {
  const auto port = test_support::sshd_port();
  const std::string id = session(port, "s");
  Json home = first_listing(id, "~");
  ASSERT_TRUE(home.is_object());
  // The canonical path is what "~" resolved to on the server, always absolute.
  const std::string root = home["canonical_path"];
  ASSERT_TRUE(root.starts_with("/")) << home;
  // The test environment puts the account's home in a "home" folder beside the key file.
  EXPECT_EQ(root, fs::canonical(env("KAVO_TEST_SSH_KEY_ED25519")).parent_path().string() + "/home");

  // A folder made through the session belongs to the session's user.
  EXPECT_TRUE(ok("ssh_make_directory", {{"sessionId", id}, {"parent", root}, {"name", "kavo-sftp"}}).is_null());
  // A second make of the same name is a conflict rather than a success, and a name with a slash is
  // refused because names are single components.
  EXPECT_EQ(code("ssh_make_directory", {{"sessionId", id}, {"parent", root}, {"name", "kavo-sftp"}}), "conflict");
  EXPECT_EQ(code("ssh_make_directory", {{"sessionId", id}, {"parent", root}, {"name", "a/b"}}), "invalid_path");
  const fs::path dir = fs::path(root) / "kavo-sftp";
  const passwd* user = ::getpwnam(env("KAVO_TEST_SSH_USER").c_str());
  ASSERT_NE(user, nullptr);
  // 250 files, one full page of 200 plus 50. They are made as root and handed to the session's
  // user so the later remove can delete them.
  for (int i = 0; i < 250; ++i) {
    const fs::path file = dir / ("f" + std::to_string(i));
    std::ofstream(file) << i;
    ASSERT_EQ(::chown(file.c_str(), user->pw_uid, user->pw_gid), 0);
  }

  // Pages of 200 from the folder, continued with the cursor while the terminal runs.
  Json first = ok("ssh_list_directory", {{"sessionId", id}, {"path", "~/kavo-sftp"}});
  EXPECT_EQ(first["canonical_path"], dir.string());
  EXPECT_EQ(first["entries"].size(), 200u);
  ASSERT_TRUE(first["next_cursor"].is_string()) << first["next_cursor"];
  // A cursor the server never issued is a config error, not a stale one.
  EXPECT_EQ(code("ssh_list_directory", {{"sessionId", id}, {"path", dir.string()}, {"cursor", "nope"}}), "config");
  Json second = ok("ssh_list_directory", {{"sessionId", id}, {"path", dir.string()}, {"cursor", first["next_cursor"]}});
  EXPECT_EQ(second["entries"].size(), 50u);
  EXPECT_TRUE(second["next_cursor"].is_null());
  EXPECT_EQ(second["capped"], false);
  // Reusing a cursor that has already been consumed gives stale_cursor, so each cursor can be used
  // once.
  EXPECT_EQ(code("ssh_list_directory", {{"sessionId", id}, {"path", dir.string()}, {"cursor", first["next_cursor"]}}),
            "stale_cursor");

  EXPECT_TRUE(
      ok("ssh_rename", {{"sessionId", id}, {"parent", dir.string()}, {"oldName", "f0"}, {"newName", "g0"}}).is_null());
  EXPECT_TRUE(fs::exists(dir / "g0") && !fs::exists(dir / "f0"));
  // Rename never overwrites: f1 already exists.
  EXPECT_EQ(code("ssh_rename", {{"sessionId", id}, {"parent", dir.string()}, {"oldName", "g0"}, {"newName", "f1"}}),
            "conflict");

  // A non-recursive remove of a non-empty folder is refused and deletes nothing, as the next check
  // shows.
  EXPECT_EQ(code("ssh_remove", {{"sessionId", id}, {"parent", root}, {"name", "kavo-sftp"}}), "directory_not_empty");
  EXPECT_TRUE(fs::exists(dir / "f1"));
  EXPECT_TRUE(
      ok("ssh_remove", {{"sessionId", id}, {"parent", root}, {"name", "kavo-sftp"}, {"recursive", true}}).is_null());
  EXPECT_FALSE(fs::exists(dir));

  // The window rule comes first; then the session id.
  EXPECT_EQ(code("ssh_list_directory", {{"sessionId", id}, {"path", "~"}}, "main"), "config");
  // A malformed id and a well-formed unknown id both give config, so the error does not tell which
  // case it was.
  EXPECT_EQ(code("ssh_remove", {{"sessionId", "x"}, {"parent", root}, {"name", "y"}}), "config");
  EXPECT_EQ(code("ssh_list_directory", {{"sessionId", util::Uuid::v4().to_string()}, {"path", "~"}}), "config");

  // The local pane of the same session: folders first, then by lower-case name.
  test_support::TempDir local;
  // Expected order: the folder b first, then "A" and "a", whose lower-case names tie, and the
  // symlink last as a symlink, even though it points at a folder.
  fs::create_directory(local.path() / "b");
  std::ofstream(local.path() / "a") << "";
  std::ofstream(local.path() / "A") << "12";
  fs::create_directory_symlink(local.path() / "b", local.path() / "link");
  Json listed = ok("ssh_list_local_directory", {{"sessionId", id}, {"path", local.path().string()}});
  std::vector<std::string> names;
  for (const auto& e : listed["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "A", "a", "link"}));
  // "A" holds "12", so 2 bytes.
  EXPECT_EQ(listed["entries"][1]["size"], 2);
  EXPECT_EQ(listed["entries"][3]["kind"], "symlink");
  EXPECT_TRUE(listed["entries"][3]["size"].is_null());
  EXPECT_TRUE(listed["next_cursor"].is_null());
  // The local listing fits one page and issues no cursor, so any cursor given is stale.
  EXPECT_EQ(code("ssh_list_local_directory", {{"sessionId", id}, {"path", local.path().string()}, {"cursor", 5}}),
            "stale_cursor");
  EXPECT_EQ(code("ssh_list_local_directory", {{"sessionId", id}, {"path", (local.path() / "a").string()}}),
            "local_not_directory");

  // After the session ends its client is gone.
  ok("ssh_disconnect", {{"sessionId", id}});
  // The session's close is seen as a "state" message with "closed" on its channel.
  EXPECT_TRUE(app_->wait_message(
      "s", [](const Json& e) { return e.value("kind", "") == "state" && e.value("state", "") == "closed"; }));
  EXPECT_EQ(code("ssh_list_directory", {{"sessionId", id}, {"path", "~"}}), "sftp_not_ready");
  // The session task removed its client from the registry.
  auto session_id = *util::Uuid::parse(id);
  auto owner = app_->state().ssh_owner_for_window("tool-ssh");
  // Goes straight to the registry: the lookup now fails with NotReady, the same code the command
  // returned.
  auto registered = test_support::run(app_->runtime(), app_->state().sftp.get(owner, session_id));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), sftp::SftpError::NotReady);
}

TEST_F(SshSftp, ServerWithoutSftpLeavesTheTerminalWorking) {
  // This port's server has no SFTP subsystem, but its terminal works.
  const auto port = static_cast<std::uint16_t>(std::stoi(env("KAVO_TEST_SSH_NOTTY_PORT")));
  const std::string id = session(port, "n");
  // The shell must evaluate $((40+2)) for "k42" to appear; the echoed input only shows
  // "k$((40+2))".
  ok("ssh_write",
     {{"sessionId", id},
      {"bytes", Json::array({'e', 'c', 'h', 'o', ' ', 'k', '$', '(', '(', '4', '0', '+', '2', ')', ')', '\n'})}});
  std::string text;
  std::size_t from = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text.find("k42") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto i = app_->wait_message(
        "n", [](const Json& e) { return e.value("kind", "") == "output"; }, from);
    if (!i) break;
    Json e = app_->messages("n")[*i];
    text += test_support::output_text(e);
    // Acknowledging each output chunk keeps the output flowing; `from` moves past the messages
    // already read.
    call("ssh_ack_output", {{"sessionId", id}, {"sequence", e["sequence"]}});
    from = *i + 1;
  }
  EXPECT_NE(text.find("k42"), std::string::npos) << text;
  // About half a second of checks: the client never comes up, and the refusal stays the same.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(code("ssh_list_directory", {{"sessionId", id}, {"path", "~"}}), "sftp_not_ready");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ok("ssh_session_status", {{"sessionId", id}}), "connected");
}

// The terminal takes its output from what libssh already holds before it reads the
// socket again; the file commands must not starve while the output never stops.
TEST_F(SshSftp, ListingsAreAnsweredDuringAFloodOfOutput) {
  const std::string id = session(test_support::sshd_port(), "f");
  ASSERT_TRUE(first_listing(id, "~").is_object());
  // Turns text into the JSON array of byte values that ssh_write takes.
  auto bytes = [](std::string_view text) {
    Json out = Json::array();
    for (unsigned char c : text) out.push_back(c);
    return out;
  };
  // The shell loop prints without end until it is interrupted.
  ok("ssh_write", {{"sessionId", id}, {"bytes", bytes("while :; do echo flood; done\n")}});
  // Every chunk is acknowledged as it comes, so the flood goes on around the listings.
  std::size_t chunks = 0;
  // Drains output while a call is pending. Acks go out with start() and are not awaited, so the
  // pump never blocks on them; each wait for a message lasts at most 100 ms.
  auto pump = [&](const test_support::PendingCall& pending) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pending.ready() && std::chrono::steady_clock::now() < deadline) {
      auto e = app_->take_message("f", 100ms);
      if (!e || e->value("kind", "") != "output") continue;
      ++chunks;
      app_->start("tool-ssh", "ssh_ack_output", {{"sessionId", id}, {"sequence", (*e)["sequence"]}});
    }
  };
  // Twenty listings in a row, each of which must be answered within 20 s while the flood runs.
  for (int i = 0; i < 20; ++i) {
    auto listing = app_->start("tool-ssh", "ssh_list_directory", {{"sessionId", id}, {"path", "~"}});
    pump(listing);
    ASSERT_TRUE(listing.ready()) << "listing " << i << " unanswered after " << chunks << " chunks";
    ASSERT_TRUE(listing.wait().ok());
  }
  EXPECT_GT(chunks, 0u);
  // Sends the interrupt character to stop the shell loop before disconnecting.
  ok("ssh_write", {{"sessionId", id}, {"bytes", bytes("\x03")}});
  ok("ssh_disconnect", {{"sessionId", id}});
}

}  // namespace
}  // namespace ssh::commands
