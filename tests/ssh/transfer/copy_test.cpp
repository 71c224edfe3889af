// Transfer tasks end to end against OpenSSH's sftp-server: trees up and back down,
// conflicts, sources that change, cancels around the commit; and the commit branches
// a real server does not take on request, against the scripted fake.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

#include "ssh/local/transfer_local.hpp"
#include "ssh/transfer/copy_steps.hpp"
#include "ssh/transfer/transfer_peer.hpp"

namespace ssh::transfer {
namespace {

using namespace testing_peer;
using test_support::FakeSftpServer;
using test_support::Packet;
using test_support::SftpServerProcess;
using test_support::SftpTap;
using TK = TransferErrorKind;

// Adds nothing to TransferPeerTest; the tests use its temp folders, runtime, registry, owner and
// session, and its helpers.
class SftpTransfer : public TransferPeerTest {};

TEST_F(SftpTransfer, TreeUpAndBackDownByteForByte) {
  SftpServerProcess server(remote_.path());
  auto browser = connect(server.release_client());
  const fs::path tree = local_.path() / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  // The sizes cover an empty file, a file over 3 MiB with an odd tail, exactly 32768 bytes, and
  // 70001 bytes; each file has its own seed.
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"big", random_bytes(3 * 1024 * 1024 + 123, 1)},
      {"sub/chunk", random_bytes(32768, 2)},
      {"sub/deeper/odd", random_bytes(70001, 3)},
  };
  for (const auto& [name, data] : files) write_file(tree / name, data);

  // Neither "incoming" nor "area" exists yet; the folder jobs of the plan create them.
  const std::string up = remote_.path().string() + "/incoming/area";  // made by the worker
  auto plan = local::plan_uploads({tree}, up);
  ASSERT_TRUE(plan) << plan.error().text();
  // Seven jobs: the folders tree, sub and sub/deeper plus four files. A folder comes first, so
  // parents are planned before their contents.
  EXPECT_EQ(plan->size(), 7u);
  EXPECT_TRUE(plan->front().is_directory);
  for (auto& job : *plan) {
    auto s = transfer(browser, job);
    ASSERT_EQ(s.status, TaskStatus::kCompleted) << job.source << ": " << status_text(s);
    EXPECT_EQ(s.transferred_bytes, s.total_bytes);
    if (!job.is_directory) {
      EXPECT_EQ(s.total_bytes, fs::file_size(*job.local_path));
    }
  }
  for (const auto& [name, data] : files) EXPECT_EQ(read_file(fs::path(up) / "tree" / name), data) << name;

  const fs::path back = local_.path() / "back";
  // Plans the download from the server through the browser; "back" does not exist yet.
  auto down = test_support::run(runtime_, plan_downloads(browser, up, {"tree"}, back));
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ(down->size(), 7u);
  for (auto& job : *down) {
    auto s = transfer(browser, job);
    ASSERT_EQ(s.status, TaskStatus::kCompleted) << job.source << ": " << status_text(s);
  }
  for (const auto& [name, data] : files) EXPECT_EQ(read_file(back / "tree" / name), data) << name;
  // No ".kavo-" temporary file is left on either side after the round trip.
  EXPECT_TRUE(leftovers(remote_.path(), ".kavo-").empty());
  EXPECT_TRUE(leftovers(local_.path(), ".kavo-").empty());
}

// A download long enough to be flushed to disk along the way (every 32 MiB, beside the
// reads): it ends completed only after those flushes, whole and under its own name.
TEST_F(SftpTransfer, LongDownloadFlushedAlongTheWayArrivesWhole) {
  SftpServerProcess server(remote_.path());
  auto browser = connect(server.release_client());
  // 70 MiB plus 4321 bytes passes the flush points at 32 and 64 MiB, and the odd tail means the
  // last READ is short.
  const std::string data = random_bytes((70u << 20) + 4321, 9);  // the end falls inside a READ
  write_file(remote_.path() / "long", data);
  const fs::path back = local_.path() / "back";
  auto plan = test_support::run(runtime_, plan_downloads(browser, remote_.path().string(), {"long"}, back));
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->size(), 1u);
  auto s = transfer(browser, plan->front());
  ASSERT_EQ(s.status, TaskStatus::kCompleted) << status_text(s);
  EXPECT_EQ(s.transferred_bytes, data.size());
  // EXPECT_TRUE on == keeps a failure from printing both 70 MiB strings.
  EXPECT_TRUE(read_file(back / "long") == data);
  EXPECT_TRUE(leftovers(local_.path(), ".kavo-").empty());
}

// A batch's workers start as earlier ones end; a task cancelled before its turn is
// passed over, and the rest of the batch goes on.
TEST_F(SftpTransfer, BatchRunsEveryTaskButOneCancelledBeforeItsTurn) {
  SftpServerProcess server(remote_.path());
  auto browser = connect(server.release_client());
  const fs::path folder = local_.path() / "many";
  fs::create_directories(folder);
  // File i holds 100+i bytes made with seed i, so any file can be regenerated to check it.
  for (int i = 0; i < 40; ++i) write_file(folder / ("f" + std::to_string(i)), random_bytes(100 + i, i));
  const std::string up = remote_.path().string() + "/many";
  // Planned into the remote root: the folder "many" plus its 40 files gives 41 tasks.
  auto plan = local::plan_uploads({folder}, remote_.path().string());
  ASSERT_TRUE(plan) << plan.error().text();
  auto ids = settle(registry_.queue_jobs(owner_, session_, *plan));
  ASSERT_TRUE(ids);
  // The last queued task is the one furthest from its turn, so it is cancelled before it starts.
  const util::Uuid skipped = ids->back();
  const fs::path skipped_target = (*plan).back().target;
  spawn_batch(runtime_, registry_, browser, owner_, session_, *ids);
  ASSERT_TRUE(settle(registry_.cancel_task(owner_, skipped)));

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<TaskSnapshot> all;
  for (bool active = true; active && std::chrono::steady_clock::now() < deadline;) {
    all = settle(registry_.snapshot(owner_, session_));
    // Polls every 20 ms for at most 60 s until no status ranks below kCompleted, which is how this
    // check tells that every task has ended.
    active = std::any_of(all.begin(), all.end(), [](const TaskSnapshot& t) { return t.status < TaskStatus::kCompleted; });
    if (active) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(all.size(), 41u);
  for (const auto& t : all) {
    EXPECT_EQ(t.status, t.id == skipped ? TaskStatus::kCancelled : TaskStatus::kCompleted) << t.target;
  }
  EXPECT_FALSE(fs::exists(skipped_target));
  // f7 is checked against a regeneration with the same size and seed, 107 bytes with seed 7.
  EXPECT_EQ(read_file(fs::path(up) / "f7"), random_bytes(107, 7));
  EXPECT_TRUE(leftovers(remote_.path(), ".kavo-").empty());
  // Every path lock taken by the batch has been released.
  EXPECT_EQ(settle(registry_.path_lock_entries()), 0u);
}

// A remote folder holding names that are not UTF-8: the rest comes down, and the task
// of each folder that lost entries ends failed with how many and why, never completed.
TEST_F(SftpTransfer, FolderDownloadSaysHowManyNamesItLeftOut) {
  // Three names are not UTF-8: one directly in tree and two in sub.
  SftpServerProcess server(remote_.path());
  auto browser = connect(server.release_client());
  const fs::path tree = remote_.path() / "tree";
  fs::create_directories(tree / "sub");
  write_file(tree / "good", "kept");
  write_file(tree / "bad\xff\xfe" "bytes", "left out");
  write_file(tree / "sub" / "fine", "kept too");
  write_file(tree / "sub" / "also\xc3(bad", "left out");
  write_file(tree / "sub" / "\x80", "left out");

  const fs::path back = local_.path() / "back";
  auto plan = test_support::run(runtime_, plan_downloads(browser, remote_.path().string(), {"tree"}, back));
  ASSERT_TRUE(plan) << plan.error().text();
  // Four jobs are planned: tree, sub, good and sub/fine. The bad names get no job.
  ASSERT_EQ(plan->size(), 4u);
  auto ids = settle(registry_.queue_jobs(owner_, session_, *plan));
  ASSERT_TRUE(ids);
  spawn_batch(runtime_, registry_, browser, owner_, session_, *ids);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<TaskSnapshot> all;
  for (bool active = true; active && std::chrono::steady_clock::now() < deadline;) {
    all = settle(registry_.snapshot(owner_, session_));
    active = std::any_of(all.begin(), all.end(), [](const TaskSnapshot& t) { return is_active(t.status); });
    if (active) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(all.size(), 4u);
  // Each folder counts only its own direct entries that were left out, so tree reports 1 and not
  // 3.
  const std::map<std::string, std::size_t> left_out = {{(back / "tree").string(), 1},
                                                       {(back / "tree" / "sub").string(), 2}};
  for (const auto& t : all) {
    SCOPED_TRACE(t.target);
    auto it = left_out.find(t.target);
    if (it == left_out.end()) {
      EXPECT_EQ(t.status, TaskStatus::kCompleted) << status_text(t);
      continue;
    }
    EXPECT_EQ(t.status, TaskStatus::kFailed);
    EXPECT_EQ(t.error_code, "invalid_name");
    EXPECT_EQ(t.error, "无效的下载文件名：" + std::to_string(it->second) + " 个名称不是 UTF-8 的项目未下载");
  }
  EXPECT_EQ(read_file(back / "tree" / "good"), "kept");
  EXPECT_EQ(read_file(back / "tree" / "sub" / "fine"), "kept too");
  std::size_t arrived = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(back)) ++arrived;
  // Walks everything under back: exactly the two folders and the two good files arrived.
  EXPECT_EQ(arrived, 4u);  // tree, sub and the two files

  // A retry of a folder that still lost names says so again.
  auto retried = settle(registry_.retry_job(owner_, session_, (*ids)[0], false));
  ASSERT_TRUE(retried);
  auto again = transfer(browser, *retried);
  EXPECT_EQ(again.status, TaskStatus::kFailed);
  EXPECT_EQ(again.error_code, "invalid_name");
  EXPECT_EQ(settle(registry_.path_lock_entries()), 0u);
}

// An existing target stops a task in kWaitingConflict without touching it; replacing it needs an
// explicit choice.
TEST_F(SftpTransfer, ExistingTargetsAskAndAreReplacedOnlyWhenChosen) {
  SftpServerProcess server(remote_.path());
  auto browser = connect(server.release_client());
  const std::string remote = remote_.path().string();
  write_file(local_.path() / "f", "new");
  write_file(remote_.path() / "f", "old");
  fs::create_directory(remote_.path() / "dir");

  auto up = upload_job(local_.path() / "f", remote + "/f");
  const auto id = queue(up);
  auto s = run_task(browser, id, up);
  EXPECT_EQ(s.status, TaskStatus::kWaitingConflict) << status_text(s);
  EXPECT_EQ(s.error_code, "conflict");
  EXPECT_EQ(read_file(remote_.path() / "f"), "old");
  // Resolving the conflict hands back one requeued job; running it replaces the remote file.
  auto requeued = settle(registry_.resolve_conflict(owner_, session_, id, true, false));
  ASSERT_TRUE(requeued);
  ASSERT_EQ(requeued->size(), 1u);
  s = run_task(browser, id, requeued->front().job);
  EXPECT_EQ(s.status, TaskStatus::kCompleted) << status_text(s);
  EXPECT_EQ(read_file(remote_.path() / "f"), "new");

  // Overwriting a folder is refused before anything is sent.
  auto over_dir = upload_job(local_.path() / "f", remote + "/dir");
  // Even with overwrite set, a folder target is refused with invalid_target_type.
  over_dir.overwrite = true;
  EXPECT_EQ(transfer(browser, over_dir).error_code, "invalid_target_type");

  // Download: a conflict, then a retry that overwrites as a new task.
  write_file(local_.path() / "g", "mine");
  write_file(remote_.path() / "g", "theirs");
  auto down = download_job(remote + "/g", local_.path() / "g");
  const auto first = queue(down);
  EXPECT_EQ(run_task(browser, first, down).status, TaskStatus::kWaitingConflict);
  // A retry that overwrites is a new task. The first task stays in kWaitingConflict, as the check
  // below confirms.
  auto retry = settle(registry_.retry_job(owner_, session_, first, true));
  ASSERT_TRUE(retry);
  s = transfer(browser, *retry);
  EXPECT_EQ(s.status, TaskStatus::kCompleted) << status_text(s);
  EXPECT_EQ(read_file(local_.path() / "g"), "theirs");
  EXPECT_EQ(snapshot(first).status, TaskStatus::kWaitingConflict);

  // A local target that is a folder cannot be overwritten.
  fs::create_directory(local_.path() / "h");
  write_file(remote_.path() / "h", "x");
  auto into_dir = download_job(remote + "/h", local_.path() / "h");
  // Locally too, a folder in the target's place is refused even with overwrite set.
  into_dir.overwrite = true;
  EXPECT_EQ(transfer(browser, into_dir).error_code, "invalid_target_type");
  EXPECT_TRUE(leftovers(local_.path(), ".kavo-").empty());
  EXPECT_TRUE(leftovers(remote_.path(), ".kavo-").empty());
}

// Runs `before` on the tap's thread for the first request of `type`.
struct OnFirst {
  std::uint8_t type;
  std::function<void()> action;
  std::atomic<bool> done{false};
  void operator()(const Packet& p) {
    // done.exchange lets the action run once, even though the hook sees every later request of the
    // same type.
    if (p.type == type && !done.exchange(true)) action();
  }
};

TEST_F(SftpTransfer, SourceThatGrowsMidTransferIsRefused) {
  const fs::path local_file = local_.path() / "grows";
  const fs::path remote_file = remote_.path() / "grows";
  const std::string data = random_bytes(1024 * 1024);
  write_file(local_file, data);
  write_file(remote_file, data);
  auto append = [](const fs::path& p) {
    std::ofstream(p, std::ios::binary | std::ios::app) << "more";
  };
  {
    // Appends to the local file just before the first WRITE reaches the server, so the source has
    // already changed while it is being read.
    OnFirst hook{sftp::fxp::kWrite, [&] { append(local_file); }};
    // std::function needs a copyable callable, and OnFirst holds an atomic, so it is passed
    // through std::ref and must outlive the tap.
    SftpTap tap(remote_.path(), std::ref(hook));
    auto browser = connect(tap.release_client());
    auto s = transfer(browser, upload_job(local_file, remote_.path().string() + "/up"));
    EXPECT_EQ(s.error_code, "source_changed") << status_text(s);
    EXPECT_EQ(s.error, "传输源文件在传输期间发生变化");
    // A refused upload publishes nothing at the target name.
    EXPECT_FALSE(fs::exists(remote_.path() / "up"));
  }
  {
    // Appends to the remote file just before the server answers the first READ.
    OnFirst hook{sftp::fxp::kRead, [&] { append(remote_file); }};
    SftpTap tap(remote_.path(), std::ref(hook));
    auto browser = connect(tap.release_client());
    // A download keeps the remote name.
    auto s = transfer(browser, download_job(remote_file.string(), local_.path() / "down" / "grows"));
    EXPECT_EQ(s.error_code, "source_changed") << status_text(s);
    EXPECT_FALSE(fs::exists(local_.path() / "down" / "grows"));
  }
  EXPECT_TRUE(leftovers(remote_.path(), ".kavo-").empty());
  EXPECT_TRUE(leftovers(local_.path(), ".kavo-").empty());
}

// Holds a chosen request on the tap's thread until the test lets it go.
class Gate {
 public:
  explicit Gate(std::function<bool(const Packet&)> match) : match_(std::move(match)) {}
  void operator()(const Packet& p) {
    // Only the first matching request is held; later matches pass straight through.
    if (!match_(p) || reached_.exchange(true)) return;
    reached_promise_.set_value();
    // The tap forwards requests one at a time on a single thread, so while this request is held
    // none of the client's later requests reach the server. The tap's destructor joins that
    // thread, so a reached gate must be released before the tap goes.
    release_.get_future().wait();
  }
  // get_future may be taken only once per promise, so wait_reached can be called once; it gives up
  // after 20 s.
  bool wait_reached() { return reached_promise_.get_future().wait_for(20s) == std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  std::function<bool(const Packet&)> match_;
  std::atomic<bool> reached_{false};
  std::promise<void> reached_promise_;
  std::promise<void> release_;
};

TEST_F(SftpTransfer, CancelAroundTheCommit) {
  const std::string remote = remote_.path().string();
  const std::string data = random_bytes(200000);
  write_file(local_.path() / "src", data);
  write_file(remote_.path() / "rsrc", data);
  // A file small enough to be read whole before anything is written locally.
  const std::string small_data = random_bytes(1000, 3);
  // 1000 bytes is small enough for the whole file to be read before anything is written locally.
  write_file(remote_.path() / "rsmall", small_data);

  struct Case {
    const char* name;
    bool small = false;
    bool upload;
    std::function<bool(const Packet&)> hold;  // the request that waits for the cancel
    bool session_cancel;                      // else the user's cancel of the task
    TaskStatus want;
    const char* want_code;
    bool target_published;
  };
  // After the finalize step: an upload's commit goes on; a download's re-check sees the
  // signal and publishes nothing. Before it, a cancel stops either at the next chunk.
  std::atomic<bool> closed{false};
  // Matches the first LSTAT sent after any CLOSE. The shared flag is reset before every case.
  auto after_close = [&closed](const Packet& p) {
    if (p.type == sftp::fxp::kClose) closed = true;
    return closed && p.type == sftp::fxp::kLstat;
  };
  // For an upload the held EXTENDED request is the commit itself, so a session cancel lets it
  // complete and publish. For a download the post-close LSTAT is held, and the cancel is seen
  // there.
  const Case cases[] = {
      {"upload, session closes during the commit", false, true,
       [](const Packet& p) { return p.type == sftp::fxp::kExtended; }, true, TaskStatus::kCompleted, nullptr, true},
      {"download, session closes during the commit", false, false, after_close, true, TaskStatus::kFailed,
       "cancelled", false},
      {"small download, session closes during the commit", true, false, after_close, true, TaskStatus::kFailed,
       "cancelled", false},
      {"upload, user cancels during the copy", false, true, [](const Packet& p) { return p.type == sftp::fxp::kWrite; },
       false, TaskStatus::kCancelled, "cancelled", false},
      {"download, user cancels during the copy", false, false,
       [](const Packet& p) { return p.type == sftp::fxp::kRead; }, false, TaskStatus::kCancelled, "cancelled", false},
      {"small download, user cancels during the copy", true, false,
       [](const Packet& p) { return p.type == sftp::fxp::kRead; }, false, TaskStatus::kCancelled, "cancelled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closed = false;
    Gate gate(c.hold);
    SftpTap tap(remote_.path(), std::ref(gate));
    auto browser = connect(tap.release_client());
    const std::string name = c.small ? "rsmall" : "rsrc";
    // Session and user cancels use different folders and names, so a file published in one case
    // cannot pass another case's check.
    const fs::path local_target = local_.path() / (c.session_cancel ? "s" : "u") / name;
    const std::string remote_target = remote + "/put-" + (c.session_cancel ? "s" : "u");
    auto job = c.upload ? upload_job(local_.path() / "src", remote_target)
                        : download_job(remote + "/" + name, local_target);
    const auto id = queue(job);
    // Runs the task on its own strand with a future, so the test thread can hold the gate and
    // cancel meanwhile.
    auto done = net::co_spawn(runtime_.new_strand(),
                              run_transfer(runtime_, registry_, browser, owner_, session_, id, job), net::use_future);
    ASSERT_TRUE(gate.wait_reached());
    if (c.session_cancel) {
      // While the commit is held the task is kFinalizing: a user cancel is refused with
      // TaskClosed, and even the session cancel leaves the status unchanged until the request goes
      // on.
      EXPECT_EQ(snapshot(id).status, TaskStatus::kFinalizing);
      EXPECT_EQ(settle(registry_.cancel_task(owner_, id)).error().kind, TK::TaskClosed);
      settle(registry_.cancel_session(owner_, session_));
      EXPECT_EQ(snapshot(id).status, TaskStatus::kFinalizing);
    } else {
      EXPECT_TRUE(settle(registry_.cancel_task(owner_, id)));
    }
    gate.release();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto s = snapshot(id);
    EXPECT_EQ(s.status, c.want) << status_text(s);
    // A null want_code means the task carries no error code at all.
    EXPECT_EQ(s.error_code, c.want_code ? std::optional<std::string>(c.want_code) : std::nullopt);
    const bool published = c.upload ? fs::exists(remote_target) : fs::exists(local_target);
    EXPECT_EQ(published, c.target_published);
    if (published) {
      EXPECT_EQ(read_file(c.upload ? fs::path(remote_target) : local_target), c.small ? small_data : data);
    }
    EXPECT_TRUE(leftovers(remote_.path(), ".kavo-").empty());
    EXPECT_TRUE(leftovers(local_.path(), ".kavo-").empty());
  }
}

// ---- the scripted server ----

std::string str_at(const Packet& p, int index) {
  // Skips the 4-byte request id and reads index+1 strings, returning the last one; a missing
  // string gives "". With index 0 this is the path of LSTAT, OPEN or REMOVE, and for EXTENDED the
  // extension name.
  sftp::Reader r(std::span<const std::uint8_t>(p.body).subspan(4));
  std::string s;
  for (int i = 0; i <= index; ++i) s = r.str().value_or("");
  return s;
}

// 0040755 is a directory and 0100644 a regular file in the standard POSIX mode bits; no other
// attribute is set.
sftp::Attrs attrs_of(std::uint32_t mode, std::uint64_t size = 0) {
  sftp::Attrs a;
  a.permissions = mode;
  a.size = size;
  return a;
}

TEST_F(SftpTransfer, UploadCommitBranchesOfTheScriptedServer) {
  using sftp::fx::kFailure;
  using sftp::fx::kNoSuchFile;
  using sftp::fx::kOk;
  using sftp::fx::kOpUnsupported;
  // The handler answers an unexpected commit with kFailure, and the case then checks that no
  // EXTENDED request was sent.
  constexpr std::uint32_t kNone = 99;  // the request is not expected
  struct Case {
    const char* name;
    bool posix_rename;
    bool overwrite;
    bool target_before;   // the first LSTAT of the target finds a file
    bool target_at_commit;
    std::uint32_t commit;   // answer of hardlink or posix-rename
    std::uint32_t remove;   // answer of REMOVE of the temporary file after a link
    bool target_after;      // LSTAT after a failed link finds the target
    const char* want;       // error code, or nullptr for completed
    bool data_sent;
  };
  const Case cases[] = {
      {"link commit", false, false, false, false, kOk, kOk, false, nullptr, true},
      // The link goes out with the commit's LSTAT; it cannot replace the file that came.
      {"target appears during the copy", false, false, false, true, kFailure, kOk, false, "conflict", true},
      {"overwrite without posix-rename", false, true, true, true, kNone, kOk, false, "unsupported_overwrite", false},
      {"posix-rename refused as unsupported", true, true, true, true, kOpUnsupported, kOk, false,
       "unsupported_overwrite", true},
      {"posix-rename fails", true, true, true, true, kFailure, kOk, false, "unknown_finalization", true},
      {"hardlink unsupported", true, false, false, false, kOpUnsupported, kOk, false, "unsupported_commit", true},
      {"temporary name not removed after the link", true, false, false, false, kOk, kFailure, true,
       "unknown_finalization", true},
      {"link fails, target is there", true, false, false, false, kFailure, kOk, true, "unknown_finalization", true},
      {"link fails, no target", true, false, false, false, kFailure, kOk, false, "remote_io", true},
  };
  write_file(local_.path() / "f", random_bytes(40000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    int target_lstats = 0, writes = 0;
    std::vector<std::string> removed;
    std::vector<std::pair<std::uint8_t, std::string>> seen;
    // hardlink is always offered; posix-rename only where the case asks for it.
    std::vector<std::pair<std::string, std::string>> ext = {{"hardlink@openssh.com", "1"}};
    if (c.posix_rename) ext.emplace_back("posix-rename@openssh.com", "1");
    FakeSftpServer fake(ext, [&](FakeSftpServer& s, const Packet& p, std::uint32_t id) {
      // The handler runs on the fake's thread; mu guards the counters the test thread reads
      // afterwards.
      std::lock_guard lock(mu);
      const std::string path = str_at(p, 0);
      switch (p.type) {
        case sftp::fxp::kLstat:
          if (path == "/d") return s.attrs(id, attrs_of(0040755));
          if (path == "/d/t") {
            const int n = ++target_lstats;
            // LSTATs of /d/t are counted: the first answers target_before, the second
            // target_at_commit, and every later one target_after.
            const bool there = n == 1 ? c.target_before : n == 2 ? c.target_at_commit : c.target_after;
            return there ? s.attrs(id, attrs_of(0100644, 1)) : s.status(id, kNoSuchFile);
          }
          return s.status(id, kNoSuchFile);
        case sftp::fxp::kOpen:
          return s.handle(id, "h");
        case sftp::fxp::kWrite:
          ++writes;
          return s.status(id, kOk);
        case sftp::fxp::kClose:
          return s.status(id, kOk);
        case sftp::fxp::kExtended:
          seen.emplace_back(p.type, path);
          return s.status(id, c.commit == kNone ? kFailure : c.commit);
        case sftp::fxp::kRemove:
          removed.push_back(path);
          // Only the first REMOVE gets the case's answer; later ones, such as a cleanup retry,
          // succeed.
          return s.status(id, removed.size() == 1 ? c.remove : kOk);
        default:
          // Any request the script does not expect fails.
          return s.status(id, kFailure);
      }
    });
    auto browser = connect(fake.release_client());
    auto job = upload_job(local_.path() / "f", "/d/t");
    job.overwrite = c.overwrite;
    auto s = transfer(browser, job);
    if (c.want) {
      EXPECT_EQ(s.error_code, c.want) << status_text(s);
    } else {
      EXPECT_EQ(s.status, TaskStatus::kCompleted) << status_text(s);
    }
    std::lock_guard lock(mu);
    // In the case "overwrite without posix-rename" the upload is refused before any WRITE is sent.
    EXPECT_EQ(writes > 0, c.data_sent);
    if (c.data_sent) {
      // The temporary file was named as such, and is removed after every failure.
      ASSERT_FALSE(removed.empty());
      EXPECT_TRUE(removed.front().starts_with("/d/.kavo-upload-")) << removed.front();
    }
    if (c.commit == kNone) {
      EXPECT_TRUE(seen.empty());
    }
  }
}

// The reads of a download run ahead in the client's driver; each chunk is judged as
// its answers would be, in file order.
TEST_F(SftpTransfer, DownloadAnswersOfTheScriptedServer) {
  // 200000 bytes is 6 × 32768 = 196608 plus 3392.
  constexpr std::uint64_t kSize = 200000;  // six full chunks and a part
  // content runs past kSize so a case can serve more than the LSTAT size announces.
  const std::string content = random_bytes(kSize + 50000, 9);
  struct Case {
    const char* name;
    std::uint64_t served;      // bytes the server has (its LSTAT says kSize)
    std::uint32_t most;        // the most bytes one DATA answer carries
    std::uint64_t fail_at;     // a READ at or after this offset fails ...
    std::uint8_t fail_with;    // ... with this STATUS (0: an empty DATA answer)
    const char* want;          // error code, or nullptr for completed
  };
  constexpr std::uint64_t kNever = ~0ULL;
  const Case cases[] = {
      {"whole answers", kSize, 32768, kNever, 0, nullptr},
      {"short answers are filled in", kSize, 5000, kNever, 0, nullptr},
      {"a failure in the middle", kSize, 32768, 100000, sftp::fx::kFailure, "remote_io"},
      {"an empty answer in the middle", kSize, 32768, 100000, 0, "remote_io"},
      {"the end comes early", 150000, 32768, kNever, 0, "source_changed"},
      {"the file is longer than it said", kSize + 50000, 32768, kNever, 0, "source_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSftpServer fake({}, [&](FakeSftpServer& s, const Packet& p, std::uint32_t id) {
      const std::string path = str_at(p, 0);
      switch (p.type) {
        case sftp::fxp::kLstat:
          if (path == "/" || path == "/d") return s.attrs(id, attrs_of(0040755));
          return s.attrs(id, attrs_of(0100644, kSize));
        case sftp::fxp::kFstat:
          return s.attrs(id, attrs_of(0100644, kSize));
        case sftp::fxp::kOpen:
          return s.handle(id, "h");
        case sftp::fxp::kRead: {
          // A READ body holds the id, the handle string, a u64 offset and a u32 length.
          sftp::Reader r(p.body);
          (void)r.u32();
          (void)r.str();
          const std::uint64_t offset = r.u64().value_or(0);
          const std::uint32_t length = r.u32().value_or(0);
          if (offset >= c.fail_at && c.fail_with != 0) return s.status(id, c.fail_with);
          sftp::Writer w;
          // With fail_with 0, the failing READ is answered by a DATA packet with no bytes.
          if (offset >= c.fail_at) {
            w.bytes({});
          } else if (offset >= c.served) {
            return s.status(id, sftp::fx::kEof);
          } else {
            // n = min(length, most, served − offset). In "the end comes early" a READ at 131072
            // gets 18928 bytes, and one at 150000 gets EOF short of the 200000 announced. With
            // most = 5000 a 32768-byte READ gets 5000, and the client must ask for the rest.
            const auto n = std::min<std::uint64_t>({length, c.most, c.served - offset});
            w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()) + offset, n));
          }
          return s.reply(sftp::fxp::kData, id, w.data());
        }
        default:
          // OPEN's handle aside, everything else such as CLOSE is answered OK.
          return s.status(id, sftp::fx::kOk);
      }
    });
    auto browser = connect(fake.release_client());
    const fs::path target = local_.path() / "f";
    auto s = transfer(browser, download_job("/d/f", target));
    if (c.want) {
      EXPECT_EQ(s.error_code, c.want) << status_text(s);
      EXPECT_FALSE(fs::exists(target));
    } else {
      ASSERT_EQ(s.status, TaskStatus::kCompleted) << status_text(s);
      EXPECT_EQ(s.transferred_bytes, kSize);
      // Only the first kSize bytes count, even when the server had more.
      EXPECT_EQ(read_file(target), content.substr(0, kSize));
      fs::remove(target);
    }
    EXPECT_TRUE(leftovers(local_.path(), ".kavo-").empty());
  }
}

TEST_F(SftpTransfer, DownloadTemporaryFileThatCannotBeRemoved) {
  std::promise<void> reading;
  std::promise<void> fail_read;
  // Shared, so the blocked handler waits on its own future while the test sets the promise.
  auto fail_read_future = fail_read.get_future().share();
  std::atomic<bool> first{true};
  FakeSftpServer fake({}, [&](FakeSftpServer& s, const Packet& p, std::uint32_t id) {
    const std::string path = str_at(p, 0);
    switch (p.type) {
      case sftp::fxp::kLstat:
        if (path == "/" || path == "/d") return s.attrs(id, attrs_of(0040755));
        // Larger than a file read whole before it is written: the temporary file is
        // there while the data comes.
        return s.attrs(id, attrs_of(0100644, 1 << 20));
      case sftp::fxp::kOpen:
        return s.handle(id, "h");
      case sftp::fxp::kRead:
        // Only the first READ signals and blocks the fake's thread; every READ then fails.
        if (first.exchange(false)) {
          reading.set_value();
          fail_read_future.wait();
        }
        return s.status(id, sftp::fx::kFailure);
      default:
        return s.status(id, sftp::fx::kOk);
    }
  });
  auto browser = connect(fake.release_client());
  auto job = download_job("/d/f", local_.path() / "f");
  const auto id = queue(job);
  auto done = net::co_spawn(runtime_.new_strand(),
                            run_transfer(runtime_, registry_, browser, owner_, session_, id, job), net::use_future);
  // Once the first READ has arrived, the temporary download file exists.
  ASSERT_EQ(reading.get_future().wait_for(20s), std::future_status::ready);
  // Swap the temporary file for a folder with something in it: unlinking fails.
  auto temps = leftovers(local_.path(), ".kavo-download-");
  ASSERT_EQ(temps.size(), 1u);
  // A non-empty folder at the temporary name makes the task's unlink of it fail.
  fs::remove(temps[0]);
  fs::create_directories(fs::path(temps[0]) / "keep");
  fail_read.set_value();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto s = snapshot(id);
  EXPECT_EQ(s.status, TaskStatus::kFailed);
  // The error names the temporary path left behind, and the target is never published.
  EXPECT_EQ(s.error_code, "residual_temp");
  EXPECT_EQ(s.error, "临时文件清理失败：" + temps[0]);
  EXPECT_FALSE(fs::exists(local_.path() / "f"));
}

}  // namespace
}  // namespace ssh::transfer
