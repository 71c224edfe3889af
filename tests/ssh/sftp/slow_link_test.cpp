// Transfers through the test sshd as the SSH window drives them: over a slow link (a
// rate-capped relay) copies finish without false time-outs, show progress as they go
// and leave the file pane answering; names that are not UTF-8 are left out of listings
// and plans; our own stale temporary files are cleared when a batch writes beside them.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "state/app_state.hpp"
#include "support/coro.hpp"
#include "support/link_relay.hpp"
#include "support/sshd_peer.hpp"
#include "support/sshd_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace ssh::commands {
namespace {

namespace fs = std::filesystem;
using util::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::env;
using test_support::random_bytes;
using test_support::read_file;

// Made by the test (as root) where the server's account must be able to change it.
void give_to_account(const fs::path& p) {
  const passwd* user = ::getpwnam(env("KAVO_TEST_SSH_USER").c_str());
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(::lchown(p.c_str(), user->pw_uid, user->pw_gid), 0) << p;
}

void write_file(const fs::path& p, const std::string& data, bool remote) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  if (remote) give_to_account(p);
}

void age(const fs::path& p, std::chrono::hours by) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

class SftpTransfers : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::sshd_running()) GTEST_FAIL() << test_support::kSshdMissing;
    app_ = std::make_unique<test_support::TestApp>(test_support::memory_keychain(),
                                                   test_support::TestAppOptions{.windows = {"tool-ssh"}});
  }
  void TearDown() override {
    if (!area_.empty()) fs::remove_all(area_);
  }

  test_support::Answer call(const std::string& command, Json args) {
    return app_->call("tool-ssh", command, std::move(args));
  }
  Json ok(const std::string& command, Json args) {
    auto a = call(command, std::move(args));
    EXPECT_TRUE(a.ok()) << command << ": " << a.value;
    return a.value;
  }

  // A session through `port` whose SFTP client is ready, and a fresh remote folder of
  // the account's for the test.
  void connect(std::uint16_t port) {
    auto session = test_support::connect_sshd_session(*app_, port, "s");
    ASSERT_TRUE(session.ok()) << session.failure;
    session_ = session.id;
    area_ = fs::path(session.home) / ("kavo-t-" + util::Uuid::v4().to_string());
    fs::create_directory(area_);
    give_to_account(area_);
  }

  sftp::SftpClient& client() {
    auto owner = app_->state().ssh_owner_for_window("tool-ssh");
    auto browser = test_support::run(app_->runtime(), app_->state().sftp.get(owner, *util::Uuid::parse(session_)));
    EXPECT_TRUE(browser);
    return (*browser)->client();
  }

  std::string upload(const fs::path& local, const fs::path& remote_dir) {
    auto sel = ok("ssh_select_local_upload", {{"sessionId", session_},
                                              {"directory", local.parent_path().string()},
                                              {"names", {local.filename().string()}}});
    return ok("ssh_start_transfer", {{"sessionId", session_},
                                     {"selectionId", sel},
                                     {"remoteDirectory", remote_dir.string()},
                                     {"remoteNames", Json::array()}})[0];
  }
  Json download(const fs::path& remote_dir, std::vector<std::string> names, const fs::path& local_dir) {
    auto sel = ok("ssh_select_local_download_directory", {{"sessionId", session_}, {"directory", local_dir.string()}});
    return call("ssh_start_transfer", {{"sessionId", session_},
                                       {"selectionId", sel},
                                       {"remoteDirectory", remote_dir.string()},
                                       {"remoteNames", names}})
        .value;
  }
  Json task(const std::string& id) {
    for (const auto& t : ok("ssh_transfer_snapshot", {{"sessionId", session_}})) {
      if (t["id"] == id) return t;
    }
    return nullptr;
  }
  // Polls the task until it ends; `watch` sees every snapshot meanwhile.
  Json finish(const std::string& id, std::chrono::seconds limit, const std::function<void(const Json&)>& watch = {}) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      Json t = task(id);
      const std::string status = t.is_object() ? t.value("status", "") : "";
      if (status != "queued" && status != "running" && status != "finalizing") return t;
      if (watch) watch(t);
      if (Clock::now() > deadline) return t;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::unique_ptr<test_support::TestApp> app_;
  std::string session_;
  fs::path area_;
  test_support::TempDir local_;
};

// At 64 KiB/s, with a request time limit of 2 s (far less than the 64 requests of a
// full window take to cross), a copy finishes both ways: the limit runs from when a
// request goes out and starts again with each answer before it. Meanwhile a listing
// is answered while the upload still runs, and the download's progress moves.
TEST_F(SftpTransfers, SlowLinkCopiesFinishAndTheFilePaneStaysAnswering) {
  constexpr std::uint64_t kRate = 64 * 1024;
  test_support::LinkRelay relay(test_support::sshd_port(), 2ms, kRate);
  connect(relay.port());
  ASSERT_FALSE(area_.empty());
  client().set_request_timeout(2s);

  const std::string data = random_bytes(512 * 1024, 5);
  const fs::path source = local_.path() / "slow.bin";
  write_file(source, data, false);
  const std::string up = upload(source, area_);
  // Once the copy's window has settled to what the link carries, a listing waits for
  // little more than the requests already on their way.
  std::this_thread::sleep_for(3s);
  int listed_while_running = 0;
  for (int i = 0; i < 3; ++i) {
    auto listing = call("ssh_list_directory", {{"sessionId", session_}, {"path", area_.string()}});
    ASSERT_TRUE(listing.ok()) << listing.value;
    if (task(up).value("status", "") == "running") ++listed_while_running;
  }
  EXPECT_GT(listed_while_running, 0) << "every listing waited for the upload";
  Json done = finish(up, 60s);
  ASSERT_EQ(done.value("status", ""), "completed") << done;
  EXPECT_EQ(read_file(area_ / "slow.bin"), data);

  const fs::path back = local_.path() / "back";
  fs::create_directory(back);
  Json ids = download(area_, {"slow.bin"}, back);
  ASSERT_TRUE(ids.is_array()) << ids;
  std::uint64_t partial = 0;
  done = finish(ids[0], 60s, [&](const Json& t) {
    const std::uint64_t moved = t.value("transferred_bytes", 0u);
    if (moved > 0 && moved < data.size()) partial = moved;
  });
  ASSERT_EQ(done.value("status", ""), "completed") << done;
  EXPECT_EQ(read_file(back / "slow.bin"), data);
  EXPECT_GT(partial, 0u) << "no progress was shown before the end";
}

// A name that is not UTF-8 can be neither shown nor named locally: the listing leaves
// it out and says how many it left out, and a folder download plans around it, its
// folder's task ending failed with the count.
TEST_F(SftpTransfers, NamesThatAreNotUtf8AreLeftOut) {
  connect(test_support::sshd_port());
  ASSERT_FALSE(area_.empty());
  const fs::path tree = area_ / "tree";
  fs::create_directory(tree);
  give_to_account(tree);
  write_file(tree / "good.txt", "good", true);
  write_file(tree / "bad-\xff\xfe.txt", "bad", true);
  write_file(tree / "\xc3\x28", "bad", true);

  Json page = ok("ssh_list_directory", {{"sessionId", session_}, {"path", tree.string()}});
  ASSERT_EQ(page["entries"].size(), 1u) << page;
  EXPECT_EQ(page["entries"][0]["name"], "good.txt");
  EXPECT_EQ(page["skipped"], 2);
  // A folder without such names says so too.
  EXPECT_EQ(ok("ssh_list_directory", {{"sessionId", session_}, {"path", area_.string()}})["skipped"], 0);

  Json ids = download(area_, {"tree"}, local_.path());
  ASSERT_TRUE(ids.is_array()) << ids;
  EXPECT_EQ(ids.size(), 2u);  // the folder and good.txt
  for (const auto& id : ids) {
    Json t = finish(id, 30s);
    if (t.value("is_directory", false)) {
      EXPECT_EQ(t.value("status", ""), "failed") << t;
      EXPECT_EQ(t.value("error_code", ""), "invalid_name") << t;
      EXPECT_NE(t.value("error", "").find("2 个"), std::string::npos) << t;
    } else {
      EXPECT_EQ(t.value("status", ""), "completed") << t;
    }
  }
  EXPECT_EQ(read_file(local_.path() / "tree" / "good.txt"), "good");
  std::size_t copied = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(local_.path() / "tree")) ++copied;
  EXPECT_EQ(copied, 1u);
}

// Temporary files of ours go when a batch next writes into their folder: on the server
// once they have not changed for some minutes (no task here holds them), on this side
// once they are a day old; names that only look like ours stay.
TEST_F(SftpTransfers, StaleTemporaryFilesAreClearedWhereABatchWrites) {
  connect(test_support::sshd_port());
  ASSERT_FALSE(area_.empty());
  struct Case {
    fs::path folder;
    std::string prefix;
    bool remote;
  };
  const fs::path local_folder = local_.path() / "in";
  fs::create_directory(local_folder);
  std::vector<std::pair<fs::path, bool>> expected;  // path, still there afterwards
  for (const Case& c : {Case{area_, ".kavo-upload-", true}, Case{local_folder, ".kavo-download-", false}}) {
    const fs::path stale = c.folder / (c.prefix + util::Uuid::v4().to_string());
    const fs::path young = c.folder / (c.prefix + util::Uuid::v4().to_string());
    const fs::path upper = c.folder / (c.prefix + "ABCDEF01-2345-4678-9ABC-DEF012345678");
    const fs::path other = c.folder / (c.prefix + "x");
    const fs::path stale_folder = c.folder / (c.prefix + util::Uuid::v4().to_string());
    for (const auto& p : {stale, young, upper, other}) write_file(p, "left", c.remote);
    fs::create_directory(stale_folder);
    if (c.remote) give_to_account(stale_folder);
    for (const auto& p : {stale, upper, other, stale_folder}) age(p, 48h);
    age(young, 20h);
    expected.insert(expected.end(), {{stale, false}, {young, !c.remote}, {upper, true}, {other, true}, {stale_folder, true}});
  }

  const fs::path source = local_.path() / "f.txt";
  write_file(source, "fresh", false);
  Json up = finish(upload(source, area_), 30s);
  ASSERT_EQ(up.value("status", ""), "completed") << up;
  Json ids = download(area_, {"f.txt"}, local_folder);
  ASSERT_TRUE(ids.is_array()) << ids;
  Json down = finish(ids[0], 30s);
  ASSERT_EQ(down.value("status", ""), "completed") << down;
  EXPECT_EQ(read_file(local_folder / "f.txt"), "fresh");

  // The remote clearing runs beside the batch.
  const auto deadline = Clock::now() + 10s;
  while (fs::exists(expected[0].first) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  for (const auto& [path, stays] : expected) EXPECT_EQ(fs::exists(path), stays) << path;
}

}  // namespace
}  // namespace ssh::commands
