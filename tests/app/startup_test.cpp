/*
 * Runs app::App over a HeadlessShell with an in-memory keychain through start-up. It checks where
 * the database and data directory are placed and with what file permissions. It checks how a
 * failed set-up is reported by setup() and by start_setup, and how calls dispatched before the
 * background set-up ends are held and answered later. Run events are checked for their effect on
 * the proxy marker and on SSH owners. Environment variables are set through ScopedEnv, one block
 * at a time.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/app.hpp"
#include "platform/headless_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// The production set-up with a keychain of the test's own: a run on a desktop must not
// touch the user's real secrets.
app::Options options() {
  app::Options o;
  o.workers = 2;
  o.state.keychain = test_support::memory_keychain();
  return o;
}

// KAVO_DB_PATH overrides the database location. Without it the database is kavo-velto.db inside
// the data directory. Missing parent directories are created, and the file is readable and
// writable by its owner only, also when the path is given as a file: URI with a query.
TEST(StartUp, DatabasePathFollowsKavoDbPath) {
  TempDir dir;
  const fs::path data = dir.path() / "deep" / "data" / "com.kavovelto.app";
  {
    ScopedEnv db("KAVO_DB_PATH", (dir.path() / "elsewhere.db").string());
    platform::HeadlessShell shell;
    shell.set_data_dir(data);
    app::App app(shell, options());
    ASSERT_TRUE(app.setup().ok());
    EXPECT_TRUE(fs::is_directory(data)) << "missing parents are created";
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.db"));
    EXPECT_FALSE(fs::exists(data / "kavo-velto.db"));
  }
  {
    // nullopt unsets the variable, so the default name inside the data directory applies.
    ScopedEnv db("KAVO_DB_PATH", std::nullopt);
    platform::HeadlessShell shell;
    shell.set_data_dir(data);
    app::App app(shell, options());
    ASSERT_TRUE(app.setup().ok()) << "an existing data directory is fine";
    EXPECT_TRUE(fs::exists(data / "kavo-velto.db"));
    // Masking with perms::all drops the non-permission bits, so only owner read and write may
    // remain.
    EXPECT_EQ(fs::status(data / "kavo-velto.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    ScopedEnv db("KAVO_DB_PATH", "file:" + (dir.path() / "uri.db").string() + "?mode=rwc");
    platform::HeadlessShell shell;
    shell.set_data_dir(data);
    app::App app(shell, options());
    ASSERT_TRUE(app.setup().ok());
    EXPECT_EQ(fs::status(dir.path() / "uri.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "a URI names a private file too";
  }
  {
    ScopedEnv db("KAVO_DB_PATH", std::string("\xff\xfe.db"));
    // A value that is not valid UTF-8 falls back to the default path, as if the variable were
    // unset.
    EXPECT_EQ(app::database_path(data), (data / "kavo-velto.db").string()) << "invalid UTF-8 is ignored";
  }
}

// An absolute XDG_DATA_HOME gets the app directory appended. A relative one is ignored, and
// HOME/.local/share is used instead.
TEST(StartUp, DataDirectoryFollowsXdgDataHome) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(*platform::default_app_local_data_dir(), dir.path() / "com.kavovelto.app");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::string("relative/path"));
    ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(*platform::default_app_local_data_dir(), dir.path() / ".local/share/com.kavovelto.app");
  }
}

TEST(StartUp, SetUpFailsWhenTheDataDirectoryCannotBeMade) {
  TempDir dir;
  test_support::write_file(dir.path() / "file", "x");
  platform::HeadlessShell shell;
  // The data directory would sit under a regular file, so creating it fails with the system's "Not
  // a directory" text.
  shell.set_data_dir(dir.path() / "file" / "data");
  app::App app(shell, options());
  auto ready = app.setup();
  ASSERT_FALSE(ready.ok());
  EXPECT_NE(ready.error().find("Not a directory"), std::string::npos) << ready.error();

  app::App later(shell, options());
  std::optional<util::Status> outcome;
  // start_setup reports this failure through the callback before returning, so outcome is already
  // set on the next line.
  later.start_setup([&outcome](util::Status s) { outcome = std::move(s); });
  ASSERT_TRUE(outcome.has_value()) << "the background set-up fails at once, before any thread starts";
  ASSERT_FALSE(outcome->ok());
  EXPECT_NE(outcome->error().find("Not a directory"), std::string::npos) << outcome->error();
}

// The window's set-up opens the store on another thread while the page loads: calls
// that arrive before it is done wait, and are answered once it is, an unknown command
// with the usual refusal.
TEST(StartUp, CallsMadeDuringTheBackgroundSetUpWaitForIt) {
  TempDir dir;
  ScopedEnv db("KAVO_DB_PATH", (dir.path() / "k.db").string());
  platform::HeadlessShell shell;
  shell.set_data_dir(dir.path() / "data");
  app::App app(shell, options());
  std::optional<util::Status> ready;
  // The callback also quits the shell, which ends run_main_loop below once set-up has been
  // reported.
  app.start_setup([&](util::Status s) {
    ready = std::move(s);
    shell.quit();
  });

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<lib::Outcome, util::Json>> answers;  // Guarded by mu.
  for (std::string command : {"is_logged_in", "no_such_command", "pending_crash_report"}) {
    lib::Responder respond = [&, command](lib::Outcome outcome, util::Json value) {
      std::lock_guard lock(mu);
      answers.emplace(command, std::pair(outcome, std::move(value)));
      cv.notify_all();
    };
    // dispatch accepts even an unknown command while set-up is running; the refusal comes only
    // later, as kRejected.
    EXPECT_TRUE(app.dispatch({command, util::Json::object(), "main", respond})) << command;
  }
  {
    std::lock_guard lock(mu);
    // Checked right after dispatch and before the main loop runs, so no responder can have been
    // called yet.
    EXPECT_TRUE(answers.empty()) << "nothing runs before the state is handed to the main thread";
  }

  shell.run_main_loop();
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->ok()) << ready->error();
  std::unique_lock lock(mu);
  // Responders write under mu, so the test waits on cv for all three answers, with a ten-second
  // limit, instead of assuming they are already in.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 3; }));
  EXPECT_EQ(answers["is_logged_in"], std::pair(lib::Outcome::kOk, util::Json(false)));
  EXPECT_EQ(answers["no_such_command"],
            std::pair(lib::Outcome::kRejected, util::Json(lib::not_found_text("no_such_command"))));
  EXPECT_EQ(answers["pending_crash_report"], std::pair(lib::Outcome::kOk, util::Json(nullptr)));
  EXPECT_TRUE(fs::exists(dir.path() / "k.db"));
}

// A leftover network-capture-proxy.json with an applied server does not stop set-up. The failure
// is reported on stderr twice, once at set-up (recover) and once at the exit event (restore), and
// the marker file is left in place.
TEST(StartUp, ALeftOverProxyMarkerIsReportedAndStartUpGoesOn) {
  TempDir dir;
  ScopedEnv db("KAVO_DB_PATH", (dir.path() / "k.db").string());
  fs::create_directories(dir.path() / "data");
  test_support::write_file(dir.path() / "data" / "network-capture-proxy.json",
                           R"({"previous":{},"applied_server":"127.0.0.1:8888"})");
  platform::HeadlessShell shell;
  shell.set_data_dir(dir.path() / "data");
  app::App app(shell, options());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(app.setup().ok());
  app.on_run_event({app::RunEventKind::kExit, ""});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to recover Windows system proxy: 自动设置系统代理目前仅支持 Windows\n"
            "failed to restore Windows system proxy: 自动设置系统代理目前仅支持 Windows\n");
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "network-capture-proxy.json"));
}

// ssh_owner_for_window gives the same owner for a label until that window is destroyed. Destroying
// tool-api or main leaves every owner as it was. Destroying tool-ssh releases its owner, so the
// next call makes a new one for the same label.
TEST(StartUp, ClosingTheSshWindowReleasesItsOwnerOnly) {
  TempDir dir;
  ScopedEnv db("KAVO_DB_PATH", (dir.path() / "k.db").string());
  platform::HeadlessShell shell;
  shell.set_data_dir(dir.path() / "data");
  app::App app(shell, options());
  ASSERT_TRUE(app.setup().ok());
  auto& state = app.state();
  auto ssh = state.ssh_owner_for_window("tool-ssh");
  auto other = state.ssh_owner_for_window("tool-api");
  app.on_run_event({app::RunEventKind::kWindowDestroyed, "tool-api"});
  app.on_run_event({app::RunEventKind::kWindowDestroyed, "main"});
  EXPECT_EQ(state.ssh_owner_for_window("tool-api"), other) << "only tool-ssh is released";
  EXPECT_EQ(state.ssh_owner_for_window("tool-ssh"), ssh);
  app.on_run_event({app::RunEventKind::kWindowDestroyed, "tool-ssh"});
  auto fresh = state.ssh_owner_for_window("tool-ssh");
  EXPECT_NE(fresh, ssh);
  EXPECT_EQ(fresh.window_label, "tool-ssh");
}

TEST(StartUp, CrashReportCommandsUseTheDataDirectory) {
  test_support::TestApp app(test_support::memory_keychain());
  // The crash report is read from crash-report.json in the app's data directory and returned as
  // its JSON.
  test_support::write_file(app.data_dir() / "crash-report.json", R"({"kind":"crash","location":"a.cpp:1"})");
  auto pending = app.call("main", "pending_crash_report");
  EXPECT_EQ(pending.outcome, lib::Outcome::kOk);
  EXPECT_EQ(pending.value.dump(), R"({"kind":"crash","location":"a.cpp:1"})");
  EXPECT_EQ(app.call("main", "clear_crash_report").outcome, lib::Outcome::kOk);
  // clear_crash_report deletes the file, after which pending_crash_report answers null.
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "crash-report.json"));
  EXPECT_TRUE(app.call("main", "pending_crash_report").value.is_null());
  EXPECT_EQ(app.call("main", "is_logged_in").value, util::Json(false));
}

}  // namespace
