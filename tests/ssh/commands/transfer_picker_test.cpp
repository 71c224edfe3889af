// The transfer commands that take the native pickers' answers, end to end: a session to
// the test sshd, the headless shell answering the dialogs, and the selections those
// answers become, used (or refused) by ssh_start_transfer.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ssh/transfer/task.hpp"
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

constexpr const char* kInvalidSelection = "文件选择已失效";

using test_support::random_bytes;
using test_support::read_file;

class TransferPickers : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::sshd_running()) GTEST_FAIL() << test_support::kSshdMissing;
    app_ = std::make_unique<test_support::TestApp>(test_support::memory_keychain(),
                                                   test_support::TestAppOptions{.windows = {"tool-ssh"}});
    connect();
  }

  test_support::Answer call(const std::string& command, Json args) {
    return app_->call("tool-ssh", command, std::move(args));
  }
  Json ok(const std::string& command, Json args) {
    auto a = call(command, std::move(args));
    EXPECT_TRUE(a.ok()) << command << ": " << a.value;
    return a.value;
  }
  // A refusal's code and text ("" and the value for a success).
  std::pair<std::string, std::string> refusal(const std::string& command, Json args) {
    auto a = call(command, std::move(args));
    if (a.ok() || !a.value.is_object()) return {"", a.value.dump()};
    return {a.value.value("code", "?"), a.value["context"].is_string() ? a.value["context"].get<std::string>() : ""};
  }

  void connect() {
    auto session = test_support::connect_sshd_session(*app_, test_support::sshd_port(), "p");
    ASSERT_TRUE(session.ok()) << session.failure;
    session_ = session.id;
    home_ = session.home;
  }

  // A fresh remote folder in the session user's home (the server runs on this machine).
  std::string remote_folder() {
    const std::string name = "kavo-picker-" + util::Uuid::v4().to_string();
    EXPECT_TRUE(ok("ssh_make_directory", {{"sessionId", session_}, {"parent", home_}, {"name", name}}).is_null());
    made_.push_back(home_ + "/" + name);
    return made_.back();
  }
  // The folders go with the test: the test account's home is shared by every SSH test
  // and the window self-test.
  void TearDown() override {
    app_.reset();
    for (const auto& dir : made_) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }

  // The final status of task `id`, polled as the queue view polls.
  std::string finish(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& t : ok("ssh_transfer_snapshot", {{"sessionId", session_}})) {
        if (t["id"] != id) continue;
        const std::string status = t["status"];
        if (status != "queued" && status != "running" && status != "finalizing") return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "still running";
  }

  std::string start(const Json& selection, const std::string& remote_dir, Json names = Json::array()) {
    Json ids = ok("ssh_start_transfer", {{"sessionId", session_},
                                         {"selectionId", selection},
                                         {"remoteDirectory", remote_dir},
                                         {"remoteNames", std::move(names)}});
    EXPECT_TRUE(ids.is_array() && ids.size() == 1) << ids;
    return ids.is_array() && !ids.empty() ? ids[0].get<std::string>() : "";
  }

  std::unique_ptr<test_support::TestApp> app_;
  std::string session_;
  std::string home_;
  std::vector<std::string> made_;
};

TEST_F(TransferPickers, PickedFilesAreUploadedAndAPickedFolderReceivesTheDownload) {
  test_support::TempDir local;
  const std::string data = random_bytes(300 * 1024 + 17, 11);
  std::ofstream(local.path() / "picked.bin", std::ios::binary) << data;
  const std::string remote = remote_folder();

  // The dialog's answer becomes a selection of the session; the dialog was the window's.
  app_->shell().queue_dialog_answer({local.path() / "picked.bin"});
  Json upload = ok("ssh_choose_upload_files", {{"sessionId", session_}});
  ASSERT_TRUE(upload.is_string()) << upload;
  auto asked = app_->shell().dialog_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, platform::DialogKind::kOpenFiles);
  EXPECT_EQ(asked[0].window, "tool-ssh");

  EXPECT_EQ(finish(start(upload, remote)), "completed");
  EXPECT_EQ(read_file(fs::path(remote) / "picked.bin"), data);
  // A selection is used once.
  EXPECT_EQ(refusal("ssh_start_transfer", {{"sessionId", session_},
                                           {"selectionId", upload},
                                           {"remoteDirectory", remote},
                                           {"remoteNames", Json::array()}}),
            std::make_pair(std::string("invalid_selection"), std::string(kInvalidSelection)));

  // The picked folder receives the download, under the remote name.
  const fs::path into = local.path() / "into";
  fs::create_directory(into);
  app_->shell().queue_dialog_answer({into});
  Json download = ok("ssh_choose_download_directory", {{"sessionId", session_}});
  ASSERT_TRUE(download.is_string()) << download;
  EXPECT_EQ(app_->shell().dialog_requests().back().kind, platform::DialogKind::kPickFolder);
  EXPECT_EQ(finish(start(download, remote, {"picked.bin"})), "completed");
  EXPECT_EQ(read_file(into / "picked.bin"), data);

  // A cancelled dialog (no answer queued) stores nothing and answers null.
  EXPECT_TRUE(ok("ssh_choose_upload_files", {{"sessionId", session_}}).is_null());
  EXPECT_TRUE(ok("ssh_choose_download_directory", {{"sessionId", session_}}).is_null());
}

TEST_F(TransferPickers, UnknownExpiredAndForeignSelectionsAreRefused) {
  const std::string remote = remote_folder();
  const auto owner = app_->state().ssh_owner_for_window("tool-ssh");
  const auto session = *util::Uuid::parse(session_);
  auto stored = [&](util::Uuid for_session, std::chrono::steady_clock::time_point at) {
    transfer::SelectionKind kind = transfer::UploadPaths{{"/etc/hostname"}};
    auto id = test_support::run(app_->runtime(), app_->state().transfers.select(owner, for_session, kind, at));
    EXPECT_TRUE(id);
    return id ? id->to_string() : "";
  };
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::string selection;
    std::string code;
    std::string text;
  };
  const Case cases[] = {
      {"unknown", util::Uuid::v4().to_string(), "invalid_selection", kInvalidSelection},
      {"just past its five minutes", stored(session, now - transfer::kSelectionLifetime - 1s), "invalid_selection",
       kInvalidSelection},
      {"another session's", stored(util::Uuid::v4(), now), "wrong_session", "文件选择属于另一个 SSH 会话"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal("ssh_start_transfer", {{"sessionId", session_},
                                             {"selectionId", c.selection},
                                             {"remoteDirectory", remote},
                                             {"remoteNames", Json::array()}}),
              std::make_pair(c.code, c.text))
        << c.what;
  }
  // Nothing was uploaded.
  EXPECT_TRUE(fs::is_empty(remote));
  // A selection just inside its life is still good (its upload of a file we may read).
  const std::string fresh = stored(session, now - transfer::kSelectionLifetime + 30s);
  EXPECT_EQ(finish(start(fresh, remote)), "completed");
  EXPECT_EQ(read_file(fs::path(remote) / "hostname"), read_file("/etc/hostname"));
}

TEST_F(TransferPickers, PickerLimits) {
  // More than 100 files in one pick, relative paths, and more than one folder.
  std::vector<fs::path> many;
  for (int i = 0; i < 101; ++i) many.push_back("/tmp/kavo-picked-" + std::to_string(i));
  app_->shell().queue_dialog_answer(many);
  EXPECT_EQ(refusal("ssh_choose_upload_files", {{"sessionId", session_}}),
            std::make_pair(std::string("batch_limit"), std::string("单次最多传输 100 个文件")));
  app_->shell().queue_dialog_answer({"relative.bin"});
  EXPECT_EQ(refusal("ssh_choose_upload_files", {{"sessionId", session_}}).first, "local_io");
  app_->shell().queue_dialog_answer({"/tmp", "/var"});
  EXPECT_EQ(refusal("ssh_choose_download_directory", {{"sessionId", session_}}).first, "local_io");

  // 200 live selections are the most; using one makes room for another.
  std::vector<Json> kept;
  for (std::size_t i = 0; i < transfer::kMaxSelections; ++i) {
    app_->shell().queue_dialog_answer({"/tmp/kavo-picked-" + std::to_string(i)});
    auto a = call("ssh_choose_upload_files", {{"sessionId", session_}});
    ASSERT_TRUE(a.ok()) << i << ": " << a.value;
    kept.push_back(a.value);
  }
  app_->shell().queue_dialog_answer({"/tmp/kavo-picked-extra"});
  EXPECT_EQ(refusal("ssh_choose_upload_files", {{"sessionId", session_}}),
            std::make_pair(std::string("selection_limit"), std::string("待使用的文件选择已达到上限")));
  // Its file does not exist, so the upload is refused; the selection is used up all the same.
  EXPECT_EQ(refusal("ssh_start_transfer", {{"sessionId", session_},
                                           {"selectionId", kept.front()},
                                           {"remoteDirectory", home_},
                                           {"remoteNames", Json::array()}})
                .first,
            "local_io");
  app_->shell().queue_dialog_answer({"/tmp/kavo-picked-extra"});
  EXPECT_TRUE(ok("ssh_choose_upload_files", {{"sessionId", session_}}).is_string());
}

}  // namespace
}  // namespace ssh::commands
