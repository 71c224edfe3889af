// Upload leftovers against the test sshd, as the window meets them: an upload whose
// link drops leaves its temporary file on the server, and the next session of the same
// saved connection removes it; an upload that starts in a folder removes our old ones
// there.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "ssh/transfer/leftovers.hpp"
#include "support/sshd_peer.hpp"
#include "support/sshd_session.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/random.hpp"

namespace ssh::commands {
namespace {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono_literals;

std::vector<fs::path> upload_leftovers(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(transfer::kUploadTempPrefix)) out.push_back(e.path());
  }
  return out;
}

// Polls `done` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SshTransferLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::sshd_running()) GTEST_FAIL() << test_support::kSshdMissing;
    // The test cannot wait minutes for a leftover to go quiet.
    app_.state().transfers.upload_temps()->set_quiet_age(0s);
  }
  Json call(const std::string& command, Json args) {
    auto a = app_.call("tool-ssh", command, std::move(args));
    EXPECT_TRUE(a.ok()) << command << ": " << a.value;
    return a.value;
  }
  // Starts the upload of local `names` into `remote` and answers the task ids.
  Json upload(const std::string& session, const std::vector<std::string>& names, const std::string& remote) {
    auto selection = call("ssh_select_local_upload",
                          {{"sessionId", session}, {"directory", local_.path().string()}, {"names", names}});
    return call("ssh_start_transfer", {{"sessionId", session},
                                       {"selectionId", selection},
                                       {"remoteDirectory", remote},
                                       {"remoteNames", Json::array()}});
  }
  // The task's status in the session's queue; empty when it is not listed.
  std::string status_of(const std::string& session, const std::string& task) {
    auto tasks = app_.call("tool-ssh", "ssh_transfer_snapshot", {{"sessionId", session}});
    if (!tasks.ok()) return "";
    for (const auto& t : tasks.value) {
      if (t["id"] == task) return t["status"];
    }
    return "";
  }

  test_support::TempDir local_;
  test_support::TestApp app_{test_support::memory_keychain(), {.windows = {"tool-ssh"}}};
};

TEST_F(SshTransferLeftovers, DroppedUploadLeavesNothingAfterReconnect) {
  // Sparse: the local side reads zeros without filling the disk.
  { std::ofstream(local_.path() / "big", std::ios::binary); }
  fs::resize_file(local_.path() / "big", 256u << 20);

  std::optional<test_support::TcpRelay> link(std::in_place, test_support::sshd_port());
  auto profile = test_support::sshd_profile("dropped", link->port());
  auto first = test_support::connect_sshd_session(app_, link->port(), "dropped", {.profile = profile});
  ASSERT_TRUE(first.ok()) << first.failure;
  const std::string name = "kavo-dropped-" + util::Uuid::v4().to_string();
  call("ssh_make_directory", {{"sessionId", first.id}, {"parent", first.home}, {"name", name}});
  const fs::path remote = fs::path(first.home) / name;

  auto ids = upload(first.id, {"big"}, remote.string());
  ASSERT_TRUE(ids.is_array() && ids.size() == 1u) << ids;
  const std::string task = ids[0];
  // Once the temporary file is on the server, the server goes silent and the link drops.
  ASSERT_TRUE(eventually([&] { return !upload_leftovers(remote).empty(); }, 120s)) << "the copy never began";
  link->hold_replies();
  link.reset();
  ASSERT_TRUE(eventually([&] {
    const auto s = status_of(first.id, task);
    return s == "failed" || s == "cancelled";
  })) << "the upload did not end with its link: "
      << status_of(first.id, task);
  ASSERT_EQ(upload_leftovers(remote).size(), 1u) << "the dropped upload should have left its file behind";
  EXPECT_FALSE(fs::exists(remote / "big"));

  // The same saved connection again, now straight to the server.
  profile["id"] = first.connection_id;
  profile["port"] = test_support::sshd_port();
  auto second = test_support::connect_sshd_session(app_, test_support::sshd_port(), "again", {.profile = profile});
  ASSERT_TRUE(second.ok()) << second.failure;
  EXPECT_TRUE(eventually([&] { return upload_leftovers(remote).empty(); })) << "the leftover is still there";
  std::error_code ignored;
  fs::remove_all(remote, ignored);
}

TEST_F(SshTransferLeftovers, UploadIntoAFolderRemovesOurOldOnes) {
  std::ofstream(local_.path() / "small") << "fresh";
  auto session = test_support::connect_sshd_session(app_, test_support::sshd_port(), "sweep");
  ASSERT_TRUE(session.ok()) << session.failure;
  const std::string name = "kavo-sweep-" + util::Uuid::v4().to_string();
  call("ssh_make_directory", {{"sessionId", session.id}, {"parent", session.home}, {"name", name}});
  const fs::path remote = fs::path(session.home) / name;
  // Left by a process of ours that died mid-copy; and a file that only looks like one.
  const fs::path stale = remote / (std::string(transfer::kUploadTempPrefix) + util::Uuid::v4().to_string());
  const fs::path lookalike = remote / (std::string(transfer::kUploadTempPrefix) + "kept");
  std::ofstream(stale) << "partial";
  std::ofstream(lookalike) << "someone else's";

  auto ids = upload(session.id, {"small"}, remote.string());
  ASSERT_TRUE(ids.is_array() && ids.size() == 1u) << ids;
  const std::string task = ids[0];
  ASSERT_TRUE(eventually([&] { return status_of(session.id, task) == "completed"; })) << status_of(session.id, task);
  EXPECT_TRUE(eventually([&] { return !fs::exists(stale); })) << "the old leftover is still there";
  EXPECT_TRUE(fs::exists(lookalike));
  std::error_code ignored;
  fs::remove_all(remote, ignored);
}

}  // namespace
}  // namespace ssh::commands
