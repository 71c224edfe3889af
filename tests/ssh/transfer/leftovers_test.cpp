// Sweeping our upload leftovers out of a remote folder, against OpenSSH's sftp-server:
// only our own temporary names, only regular files, never one a task of this process
// holds, and only once it has stayed unchanged for the quiet age.

#include <gtest/gtest.h>

#include <future>

#include "ssh/transfer/leftovers.hpp"
#include "ssh/transfer/transfer_peer.hpp"

namespace ssh::transfer {
namespace {

using namespace testing_peer;
using test_support::SftpServerProcess;

class SftpTransferLeftovers : public TransferPeerTest {};

std::string temp_name() { return std::string(kUploadTempPrefix) + util::Uuid::v4().to_string(); }

net::awaitable<bool> sweep_all(std::shared_ptr<sftp::SftpBrowser> browser, std::shared_ptr<UploadTemps> temps) {
  co_await sweep_left_behind(std::move(browser), std::move(temps));
  co_return true;
}

TEST_F(SftpTransferLeftovers, SweepTakesOnlyQuietUnheldFilesOfOurs) {
  SftpServerProcess server(remote_.path());
  auto browser = connect(server.release_client());
  browser->set_connection("saved-connection");
  auto temps = std::make_shared<UploadTemps>();
  const fs::path folder = remote_.path() / "area";
  fs::create_directories(folder);
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);

  struct Case {
    std::string what;
    std::string name;
    bool old = true;
    bool held = false;
    bool directory = false;
    bool removed_at_once = false;  // by the first sweep, at the default quiet age
    bool ours = true;              // removed once the quiet age is 0 and nothing is held
  };
  const std::vector<Case> cases = {
      {"an old leftover", temp_name(), true, false, false, true, true},
      {"one a task holds", temp_name(), true, true, false, false, true},
      {"one changed just now", temp_name(), false, false, false, false, true},
      {"a folder with our name", temp_name(), true, false, true, false, false},
      {"a name that is not quite ours", std::string(kUploadTempPrefix) + "not-a-uuid", true, false, false, false,
       false},
      {"a download's name", std::string(kDownloadTempPrefix) + util::Uuid::v4().to_string(), true, false, false, false,
       false},
      {"someone's file", "report.txt", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    const fs::path p = folder / c.name;
    if (c.directory) {
      fs::create_directory(p);
    } else {
      write_file(p, "partial");
    }
    if (c.old) fs::last_write_time(p, an_hour_ago);
    if (c.held) temps->hold(c.name);
  }

  // At the default quiet age: only the old, unheld file goes; ours are kept, so the
  // folder is not clear yet.
  EXPECT_FALSE(test_support::run(runtime_, sweep_upload_leftovers(browser, temps, folder.string())));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed_at_once) << c.what;

  // Left behind by an earlier session of the connection: its next session sweeps the
  // folder, and forgets it once nothing of ours remains there.
  temps->left_behind("saved-connection", folder.string());
  temps->set_quiet_age(std::chrono::seconds(0));
  test_support::run(runtime_, sweep_all(browser, temps));
  EXPECT_EQ(temps->left_behind_in("saved-connection"), std::vector<std::string>{folder.string()})
      << "a held file keeps the folder listed";
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.ours || c.held) << c.what;

  for (const auto& c : cases) {
    if (c.held) temps->release(c.name);
  }
  test_support::run(runtime_, sweep_all(browser, temps));
  EXPECT_TRUE(temps->left_behind_in("saved-connection").empty());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.ours) << c.what;
}

// An upload holds its temporary name from before its creation until it is gone, so a
// sweep beside it never takes it, whatever the quiet age.
TEST_F(SftpTransferLeftovers, RunningUploadKeepsItsTemporaryFile) {
  SftpServerProcess server(remote_.path());
  auto browser = connect(server.release_client());
  auto temps = registry_.upload_temps();
  temps->set_quiet_age(std::chrono::seconds(0));
  const std::string data = random_bytes(8 * 1024 * 1024, 5);
  write_file(local_.path() / "big", data);
  const std::string into = remote_.path().string();

  auto job = upload_job(local_.path() / "big", into + "/big");
  const auto id = queue(job);
  auto done = net::co_spawn(runtime_.new_strand(),
                            run_transfer(runtime_, registry_, browser, owner_, session_, id, job), net::use_future);
  // Sweep as often as we can while it runs.
  int sweeps = 0;
  while (done.wait_for(0s) != std::future_status::ready) {
    test_support::run(runtime_, sweep_upload_leftovers(browser, temps, into));
    ++sweeps;
  }
  auto s = snapshot(id);
  EXPECT_EQ(s.status, TaskStatus::kCompleted) << status_text(s) << " after " << sweeps << " sweeps";
  EXPECT_EQ(read_file(remote_.path() / "big"), data);
  EXPECT_TRUE(leftovers(remote_.path(), ".kavo-").empty());
}

}  // namespace
}  // namespace ssh::transfer
