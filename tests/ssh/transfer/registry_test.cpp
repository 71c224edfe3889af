// The transfer queue's own rules: the limits on selections, batches, queued tasks and
// kept records, the conflict policy, and progress that never rolls back.

#include "ssh/transfer/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"

namespace ssh::transfer {
namespace {

using namespace std::chrono_literals;
using TK = TransferErrorKind;

HostOwner owner_a{"tool-ssh", util::Uuid::v4()};
HostOwner owner_b{"tool-ssh", util::Uuid::v4()};

TransferJob file_job(int i, bool folder = false) {
  TransferJob j;
  j.source = "/l/" + std::to_string(i);
  j.target = "/r/" + std::to_string(i);
  j.local_path = j.source;
  j.is_directory = folder;
  return j;
}

std::vector<TransferJob> jobs(std::size_t n, bool with_folder = false) {
  std::vector<TransferJob> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(file_job(static_cast<int>(i), with_folder && i == 0));
  return out;
}

// Values need not be default-constructible.
template <class T>
T run(net::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    test_support::run(std::move(task));
  } else {
    return std::move(*test_support::run(test_support::detail::optional_of(std::move(task))));
  }
}

std::optional<TK> error_of(const auto& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

TEST(TransferLimits, Table) {
  const auto session = util::Uuid::v4();
  const auto other_session = util::Uuid::v4();
  const auto t0 = Clock::now();
  TransferRegistry r;

  // Selections: 200 live ones at most; expired ones are swept first; 300 s is too old.
  std::vector<util::Uuid> ids;
  for (int i = 0; i < 200; ++i) {
    auto id = run(r.select(owner_a, session, DownloadDirectory{"/tmp"}, t0 + std::chrono::seconds(i)));
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
  }
  EXPECT_EQ(error_of(run(r.select(owner_a, session, DownloadDirectory{"/tmp"}, t0 + 299s))), TK::SelectionLimit);
  // At t0 + 301 s the first two have expired and are swept.
  EXPECT_TRUE(run(r.select(owner_a, session, DownloadDirectory{"/tmp"}, t0 + 301s)));

  struct ConsumeCase {
    const char* name;
    util::Uuid id;
    HostOwner owner;
    util::Uuid session;
    Clock::time_point at;
    std::optional<TK> want;
  };
  const ConsumeCase consume_cases[] = {
      {"another window, stays", ids[10], owner_b, session, t0 + 20s, TK::WrongOwner},
      {"another session, stays", ids[10], owner_a, other_session, t0 + 20s, TK::WrongSelectionSession},
      {"299 s old", ids[10], owner_a, session, t0 + 10s + 299s, std::nullopt},
      {"used once only", ids[10], owner_a, session, t0 + 20s, TK::InvalidSelection},
      {"300 s old", ids[11], owner_a, session, t0 + 11s + 300s, TK::InvalidSelection},
      {"removed when found expired", ids[11], owner_a, session, t0 + 20s, TK::InvalidSelection},
      {"unknown", util::Uuid::v4(), owner_a, session, t0, TK::InvalidSelection},
  };
  for (const auto& c : consume_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(run(r.consume(c.owner, c.session, c.id, c.at))), c.want);
  }
  std::vector<std::filesystem::path> many(101, "/tmp/x");
  EXPECT_EQ(error_of(run(r.select(owner_a, session, UploadPaths{many}, t0))), TK::BatchLimit);

  // Batches: 1 to 100 jobs, more only with a folder job among them.
  struct BatchCase {
    std::size_t jobs;
    bool folder;
    std::optional<TK> want;
  };
  const BatchCase batch_cases[] = {
      {0, false, TK::BatchLimit}, {100, false, std::nullopt}, {101, false, TK::BatchLimit}, {101, true, std::nullopt}};
  for (const auto& c : batch_cases) {
    SCOPED_TRACE(c.jobs);
    EXPECT_EQ(error_of(run(r.queue_jobs(owner_a, session, jobs(c.jobs, c.folder)))), c.want);
  }
}

TEST(TransferLimits, QueueOfTenThousandAndHundredKeptRecords) {
  const auto session = util::Uuid::v4();
  TransferRegistry r;
  // Fill the queue to 9990 active tasks with folder batches.
  std::vector<util::Uuid> all;
  std::size_t active = 0;
  while (active < 9990) {
    const std::size_t n = std::min<std::size_t>(1000, 9990 - active);
    auto ids = run(r.queue_jobs(owner_a, session, jobs(n, true)));
    ASSERT_TRUE(ids);
    all.insert(all.end(), ids->begin(), ids->end());
    active += n;
  }
  EXPECT_EQ(error_of(run(r.queue_jobs(owner_b, util::Uuid::v4(), jobs(11)))), TK::QueueLimit);
  EXPECT_TRUE(run(r.queue_jobs(owner_b, util::Uuid::v4(), jobs(10))));

  // Ended tasks do not count, and only the newest 100 ended records stay.
  for (std::size_t i = 0; i < 101; ++i) ASSERT_TRUE(run(r.cancel_task(owner_a, all[i])));
  EXPECT_TRUE(run(r.queue_jobs(owner_a, session, jobs(100))));
  EXPECT_EQ(error_of(run(r.queue_jobs(owner_a, session, jobs(2)))), TK::QueueLimit);
  EXPECT_EQ(error_of(run(r.cancel_task(owner_a, all[0]))), TK::UnknownTask);
  EXPECT_EQ(error_of(run(r.cancel_task(owner_a, all[1]))), TK::TaskClosed);
  EXPECT_EQ(error_of(run(r.cancel_task(owner_b, all[200]))), TK::WrongOwner);
  auto shown = run(r.snapshot(owner_a, session));
  EXPECT_EQ(shown.size(), 9990u - 1 + 100);
  for (std::size_t i = 1; i < shown.size(); ++i) {
    ASSERT_TRUE(shown[i - 1].created_at < shown[i].created_at ||
                (shown[i - 1].created_at == shown[i].created_at && shown[i - 1].id < shown[i].id));
  }
}

// Drives a task the way a worker does and gives its snapshot.
TaskSnapshot snapshot_of(TransferRegistry& r, util::Uuid session, util::Uuid id) {
  for (const auto& s : run(r.snapshot(owner_a, session))) {
    if (s.id == id) return s;
  }
  ADD_FAILURE() << "no task " << id.to_string();
  return {};
}

TEST(TransferConflicts, OverwritePolicyReRunsOnceThenAsks) {
  const auto session = util::Uuid::v4();
  TransferRegistry r;
  auto ids = run(r.queue_jobs(owner_a, session, jobs(2)));
  ASSERT_TRUE(ids);
  const auto first = (*ids)[0], second = (*ids)[1];

  // The first conflict asks.
  ASSERT_TRUE(run(r.start(owner_a, session, first)));
  run(r.finish_record(owner_a, first, TransferError(TK::Conflict)));
  auto s = snapshot_of(r, session, first);
  EXPECT_EQ(s.status, TaskStatus::kWaitingConflict);
  EXPECT_EQ(s.error_code, "conflict");
  EXPECT_EQ(s.error, "目标文件已存在");

  // Overwrite for the batch: the waiting one is queued with overwrite set; the other
  // one's first conflict re-runs it with overwrite, its second conflict asks again.
  auto requeued = run(r.resolve_conflict(owner_a, session, first, true, true));
  ASSERT_TRUE(requeued);
  ASSERT_EQ(requeued->size(), 1u);
  EXPECT_TRUE(requeued->front().job.overwrite);
  EXPECT_EQ(snapshot_of(r, session, first).status, TaskStatus::kQueued);

  ASSERT_TRUE(run(r.start(owner_a, session, second)));
  run(r.finish_record(owner_a, second, TransferError(TK::Conflict)));
  EXPECT_EQ(snapshot_of(r, session, second).status, TaskStatus::kQueued);
  auto again = run(r.requeued_job(owner_a, second));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->overwrite);
  ASSERT_TRUE(run(r.start(owner_a, session, second)));
  run(r.finish_record(owner_a, second, TransferError(TK::Conflict)));
  s = snapshot_of(r, session, second);
  EXPECT_EQ(s.status, TaskStatus::kWaitingConflict);
  EXPECT_EQ(s.error_code, "conflict");
  EXPECT_FALSE(run(r.requeued_job(owner_a, second)));

  // Resolving a task that is not waiting changes nothing.
  EXPECT_EQ(error_of(run(r.resolve_conflict(owner_a, session, first, false, true))), TK::TaskClosed);
  // Skip for the batch ends the waiting one skipped, and a later conflict skips too.
  ASSERT_TRUE(run(r.resolve_conflict(owner_a, session, second, false, true)));
  s = snapshot_of(r, session, second);
  EXPECT_EQ(s.status, TaskStatus::kSkipped);
  EXPECT_FALSE(s.error);
  ASSERT_TRUE(run(r.start(owner_a, session, first)));
  run(r.finish_record(owner_a, first, TransferError(TK::Conflict)));
  EXPECT_EQ(snapshot_of(r, session, first).status, TaskStatus::kSkipped);

  // Retry: a new task; overwrite only for a conflict.
  EXPECT_EQ(error_of(run(r.retry_job(owner_a, session, first, false))), TK::TaskClosed);
}

TEST(TransferProgress, CountsOnlyRiseAndStopWithTheTask) {
  const auto session = util::Uuid::v4();
  TransferRegistry r;
  auto ids = run(r.queue_jobs(owner_a, session, jobs(1)));
  ASSERT_TRUE(ids);
  const auto id = ids->front();
  EXPECT_EQ(error_of(run(r.progress(owner_a, id, 1, 10, 1))), TK::TaskClosed);  // still queued
  auto lease = run(r.start(owner_a, session, id));
  ASSERT_TRUE(lease);
  ASSERT_TRUE(run(r.progress(owner_a, id, 10, 10, 5)));   // the final report
  ASSERT_TRUE(run(r.progress(owner_a, id, 4, 10, 3)));    // a late throttled one
  EXPECT_EQ(snapshot_of(r, session, id).transferred_bytes, 10u);
  EXPECT_EQ(error_of(run(r.progress(owner_b, id, 10, 10, 9))), TK::WrongOwner);

  // Cancelled while running: the signal reaches the lease; later reports are refused
  // and the worker's error fills the record without changing its status.
  ASSERT_TRUE(run(r.cancel_task(owner_a, id)));
  EXPECT_TRUE(lease->cancel.get());
  EXPECT_EQ(error_of(run(r.progress(owner_a, id, 11, 11, 6))), TK::TaskClosed);
  EXPECT_EQ(error_of(run(r.begin_finalizing(owner_a, id))), TK::Cancelled);
  run(r.finish_record(owner_a, id, TransferError(TK::Cancelled)));
  auto s = snapshot_of(r, session, id);
  EXPECT_EQ(s.status, TaskStatus::kCancelled);
  EXPECT_EQ(s.error_code, "cancelled");
  EXPECT_EQ(s.transferred_bytes, 10u);
}

TEST(TransferSessions, CancelSessionLeavesFinalizingToTheWorker) {
  const auto session = util::Uuid::v4();
  TransferRegistry r;
  auto ids = run(r.queue_jobs(owner_a, session, jobs(3)));
  ASSERT_TRUE(ids);
  auto lease = run(r.start(owner_a, session, (*ids)[0]));
  ASSERT_TRUE(lease);
  ASSERT_TRUE(run(r.begin_finalizing(owner_a, (*ids)[0])));
  ASSERT_TRUE(run(r.start(owner_a, session, (*ids)[1])));
  run(r.finish_record(owner_a, (*ids)[1], TransferError(TK::Conflict)));

  // The user cannot cancel a commit under way.
  EXPECT_EQ(error_of(run(r.cancel_task(owner_a, (*ids)[0]))), TK::TaskClosed);
  run(r.cancel_session(owner_a, session));
  EXPECT_EQ(snapshot_of(r, session, (*ids)[0]).status, TaskStatus::kFinalizing);
  EXPECT_TRUE(lease->cancel.get());
  auto waiting = snapshot_of(r, session, (*ids)[1]);
  EXPECT_EQ(waiting.status, TaskStatus::kCancelled);
  EXPECT_EQ(waiting.error_code, "conflict");
  EXPECT_EQ(snapshot_of(r, session, (*ids)[2]).status, TaskStatus::kCancelled);
  // A worker that was waiting for its permit never runs a cancelled task.
  EXPECT_EQ(error_of(run(r.start(owner_a, session, (*ids)[2]))), TK::TaskClosed);
}

// A path-lock entry lives while a worker holds or waits for its lock: the last one to
// let go removes it, also a worker whose task was cancelled while it waited.
TEST(TransferPathLocks, EntryGoesWithItsLastHolder) {
  const auto session = util::Uuid::v4();
  TransferRegistry r;
  const auto same = file_job(1);
  auto ids = run(r.queue_jobs(owner_a, session, {same, same, file_job(2)}));
  ASSERT_TRUE(ids);
  auto first = run(r.start(owner_a, session, (*ids)[0]));
  ASSERT_TRUE(first);
  auto other = run(r.start(owner_a, session, (*ids)[2]));
  ASSERT_TRUE(other);
  EXPECT_EQ(run(r.path_lock_entries()), 2u);

  net::io_context io;
  std::optional<TransferResult<TaskLease>> second;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { second.emplace(co_await r.start(owner_a, session, (*ids)[1])); },
      net::detached);
  io.poll();
  ASSERT_FALSE(second) << "the second task of the same target must wait for the first";
  ASSERT_TRUE(run(r.cancel_task(owner_a, (*ids)[1])));
  run(r.release(std::move(*first)));
  EXPECT_EQ(run(r.path_lock_entries()), 2u);  // the waiting worker still holds it
  io.restart();
  io.run();
  ASSERT_TRUE(second);
  EXPECT_EQ(error_of(*second), TK::TaskClosed);
  EXPECT_EQ(run(r.path_lock_entries()), 1u);
  run(r.release(std::move(*other)));
  EXPECT_EQ(run(r.path_lock_entries()), 0u);

  // A later task of the same target makes a new entry, and it goes the same way.
  auto again = run(r.queue_jobs(owner_a, session, {same}));
  ASSERT_TRUE(again);
  auto lease = run(r.start(owner_a, session, again->front()));
  ASSERT_TRUE(lease);
  EXPECT_EQ(run(r.path_lock_entries()), 1u);
  run(r.release(std::move(*lease)));
  EXPECT_EQ(run(r.path_lock_entries()), 0u);
}

}  // namespace
}  // namespace ssh::transfer
