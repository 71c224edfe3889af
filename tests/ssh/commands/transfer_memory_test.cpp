// The memory one large upload batch costs the process, end to end against the test sshd:
// a folder of thousands of small files uploaded through the window's commands while the
// queue is polled as the page polls it. What a batch may hold per file is its task
// records and its plan; a copy's buffers, the snapshot answers and the blocking pool's
// heaps must not grow with the number of files.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/coro.hpp"
#include "support/sshd_peer.hpp"
#include "support/sshd_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/random.hpp"

namespace ssh::commands {
namespace {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono_literals;

// The process's peak resident memory since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The process's anonymous resident memory now, in KiB: the heaps, without the mapped
// program and libraries.
long anon_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// The status of every task in a queue answer given as JSON text, read without building
// its value (which would cost the test more than the answer costs the application).
class StatusReader : public nlohmann::json_sax<Json> {
 public:
  std::map<std::string, std::string> statuses;  // by task id

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override {
    if (key_ == "id") id_ = value;
    if (key_ == "status") status_ = value;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& value) override {
    key_ = value;
    return true;
  }
  bool end_object() override {
    statuses[id_] = status_;
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::string key_, id_, status_;
};

TEST(SshTransferMemory, LargeUploadBatchPeakGrowsLittlePerFile) {
  if (!test_support::sshd_running()) GTEST_FAIL() << test_support::kSshdMissing;
  constexpr std::size_t kFiles = 5000;
  test_support::TempDir local;
  const fs::path source = local.path() / "many";
  fs::create_directories(source);
  const std::string kib(1024, 'k');
  for (std::size_t i = 0; i < kFiles; ++i) std::ofstream(source / ("file-" + std::to_string(i))) << kib;

  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-ssh"}});
  auto session = test_support::connect_sshd_session(app, test_support::sshd_port(), "memory");
  ASSERT_TRUE(session.ok()) << session.failure;
  auto call = [&](const std::string& command, Json args) {
    auto a = app.call("tool-ssh", command, std::move(args));
    EXPECT_TRUE(a.ok()) << command << ": " << a.value;
    return a.value;
  };
  const std::string name = "kavo-memory-" + util::Uuid::v4().to_string();
  call("ssh_make_directory", {{"sessionId", session.id}, {"parent", session.home}, {"name", name}});
  const std::string remote = session.home + "/" + name;

  // Freed memory the heaps still hold would hide growth from the peak.
  malloc_trim(0);
  reset_peak_rss();
  const long before = peak_rss_kib();
  auto selection = call("ssh_select_local_upload",
                        {{"sessionId", session.id}, {"directory", local.path().string()}, {"names", {"many"}}});
  auto ids = call("ssh_start_transfer", {{"sessionId", session.id},
                                         {"selectionId", selection},
                                         {"remoteDirectory", remote},
                                         {"remoteNames", Json::array()}});
  ASSERT_TRUE(ids.is_array());
  EXPECT_EQ(ids.size(), kFiles + 1);
  std::set<std::string> batch;
  for (const auto& id : ids) batch.insert(id.get<std::string>());
  ids = Json();

  bool active = true;
  const auto deadline = std::chrono::steady_clock::now() + 100s;
  while (active && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    active = false;
    // As the window takes it: the answer's text.
    auto answer = app.call_text("tool-ssh", "ssh_transfer_snapshot", {{"sessionId", session.id}});
    ASSERT_TRUE(answer.ok() && answer.text) << answer.value;
    StatusReader reader;
    ASSERT_TRUE(Json::sax_parse(*answer.text, &reader));
    for (const auto& [id, status] : reader.statuses) {
      if (batch.count(id) == 0) continue;
      ASSERT_TRUE(status != "failed" && status != "cancelled" && status != "waiting_conflict") << id << " " << status;
      if (status != "completed") active = true;
    }
  }
  const long grown = peak_rss_kib() - before;
  EXPECT_FALSE(active) << "the batch did not end in time";
  std::size_t uploaded = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(remote) / "many")) ++uploaded;
  EXPECT_EQ(uploaded, kFiles);
  std::error_code ignored;
  fs::remove_all(remote, ignored);

  // The task table, the plan and one snapshot answer of the whole queue (its text, as
  // the window takes it) come to about 2 KiB per file here; a buffer or a heap kept per
  // copy, a value tree built per answer, or answers piling up pass 4 KiB per file long
  // before they reach megabytes.
  const long per_file_bytes = grown * 1024 / static_cast<long>(kFiles);
  RecordProperty("peak_growth_kib", std::to_string(grown));
  std::printf("peak growth over the batch: %ld KiB, %ld bytes per file\n", grown, per_file_bytes);
  EXPECT_LT(per_file_bytes, 4096) << "peak grew by " << grown << " KiB over " << kFiles << " files";
}

// Batches the soak runs: 10, or KAVO_SOAK_BATCHES when that asks for more, to watch
// where the memory at rest settles (outside the suite; the bound below is checked over
// the first ten).
int soak_batches() {
  const char* asked = std::getenv("KAVO_SOAK_BATCHES");
  return std::max(10, asked ? std::atoi(asked) : 0);
}

// A user who uploads all day: the same tree of 2,000 files, ten batches in one session.
// A finished batch must leave nothing behind in the task table's path locks, and the
// memory at rest after each batch must not creep up by anything kept per file.
TEST(SshUploadSoak, TenUploadsOfOneTreeLeaveNoPathLocksBehind) {
  if (!test_support::sshd_running()) GTEST_FAIL() << test_support::kSshdMissing;
  constexpr int kFolders = 20, kFilesPerFolder = 100;
  const int kBatches = soak_batches();
  test_support::TempDir local;
  const fs::path source = local.path() / "tree";
  const std::string kib(1024, 't');
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = source / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("file-" + std::to_string(f))) << kib;
  }

  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-ssh"}});
  auto session = test_support::connect_sshd_session(app, test_support::sshd_port(), "flat");
  ASSERT_TRUE(session.ok()) << session.failure;
  auto call = [&](const std::string& command, Json args) {
    auto a = app.call("tool-ssh", command, std::move(args));
    EXPECT_TRUE(a.ok()) << command << ": " << a.value;
    return a.value;
  };
  const std::string name = "kavo-flat-" + util::Uuid::v4().to_string();
  call("ssh_make_directory", {{"sessionId", session.id}, {"parent", session.home}, {"name", name}});
  const std::string remote = session.home + "/" + name;
  auto& transfers = app.state().transfers;

  std::vector<long> at_rest;
  for (int batch = 0; batch < kBatches; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const std::string into = "run-" + std::to_string(batch);
    call("ssh_make_directory", {{"sessionId", session.id}, {"parent", remote}, {"name", into}});
    auto selection = call("ssh_select_local_upload",
                          {{"sessionId", session.id}, {"directory", local.path().string()}, {"names", {"tree"}}});
    auto ids = call("ssh_start_transfer", {{"sessionId", session.id},
                                           {"selectionId", selection},
                                           {"remoteDirectory", remote + "/" + into},
                                           {"remoteNames", Json::array()}});
    ASSERT_TRUE(ids.is_array());
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(1 + kFolders + kFolders * kFilesPerFolder));
    std::set<std::string> pending;
    for (const auto& id : ids) pending.insert(id.get<std::string>());
    ids = Json();
    // Only the newest 100 ended tasks stay listed: a task is done once seen completed
    // or gone from the answer.
    const auto deadline = std::chrono::steady_clock::now() + 200s;
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      auto answer = app.call_text("tool-ssh", "ssh_transfer_snapshot", {{"sessionId", session.id}});
      ASSERT_TRUE(answer.ok() && answer.text) << answer.value;
      StatusReader reader;
      ASSERT_TRUE(Json::sax_parse(*answer.text, &reader));
      for (auto it = pending.begin(); it != pending.end();) {
        auto seen = reader.statuses.find(*it);
        if (seen != reader.statuses.end()) {
          ASSERT_TRUE(seen->second != "failed" && seen->second != "cancelled" && seen->second != "waiting_conflict")
              << *it << " " << seen->second;
        }
        it = seen == reader.statuses.end() || seen->second == "completed" ? pending.erase(it) : std::next(it);
      }
    }
    ASSERT_TRUE(pending.empty()) << pending.size() << " tasks of the batch did not end in time";
    EXPECT_EQ(test_support::run(app.runtime(), transfers.path_lock_entries()), 0u);
    // At rest: what the heaps still hold once freed memory is given back.
    malloc_trim(0);
    at_rest.push_back(anon_rss_kib());
    // The small blocks alive beside what the heaps span tell blocks kept alive from
    // free space kept between them; blocks of 1 MiB and more are mapped on their own.
    const auto heaps = mallinfo2();
    std::printf("anonymous memory at rest after batch %d: %ld KiB (small blocks: %zu KiB alive, heaps span %zu KiB; "
                "big blocks %zu KiB)\n",
                batch + 1, at_rest.back(), heaps.uordblks / 1024, heaps.arena / 1024, heaps.hblkhd / 1024);
  }
  std::error_code ignored;
  fs::remove_all(remote, ignored);

  // The first batches warm the heaps and the thread pools up, on a quiet machine up to
  // the sixth (once 4,196 KiB after the third, 4,408 after the fourth, 4,956 after the
  // sixth). From then on the memory at rest settles: what a batch left behind would add
  // up over the batches after it. A path lock kept per task (a key, a map node and a
  // mutex block, about 300 bytes) comes to some 3 MiB from the fourth to the tenth
  // (that the pool keeps sequential jobs on one thread is checked by RunBlocking). What
  // does move is the free space the heaps keep between live blocks: over 40 batches it
  // went from 5,176 KiB after the third to 5,364-5,580 KiB from the sixth to the
  // thirty-first, then stepped once by about 200 KiB (5,740-5,856 KiB to the fortieth),
  // while the live bytes grew by 36 KiB in all. Such a step can come within the first
  // ten batches (340 KiB at the seventh was seen), and a page or two comes and goes
  // with the order in which blocks are freed: the lowest of batches 8 to 10 is what
  // stayed. Up to 612 KiB from the fourth was seen with a late warm-up; the bound
  // leaves room for that.
  const auto tenth = at_rest.begin() + 10;
  const long stayed = *std::min_element(tenth - 3, tenth);
  const long crept = stayed - at_rest[3];
  RecordProperty("anon_crept_kib", std::to_string(crept));
  EXPECT_LT(crept, 1024) << "memory at rest grew by " << crept << " KiB from batch 4 to batch 10";
}

}  // namespace
}  // namespace ssh::commands
