#pragma once
// The transfer queue of the process: the pending local selections, the task table
// and the 2 transfer permits. A cheap handle; copies share the same three parts.
// Thread-safe. Every operation takes one of its two asynchronous mutexes (never both
// at once), does its work and releases it; none touches the network or the disk
// while holding one.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async_locked.hpp"
#include "platform/async_mutex.hpp"
#include "platform/fair_semaphore.hpp"
#include "platform/watch.hpp"
#include "ssh/host_owner.hpp"
#include "ssh/transfer/task.hpp"
#include "ssh/transfer/task_record.hpp"
#include "ssh/transfer/transfer_error.hpp"

namespace ssh::transfer {

namespace net = boost::asio;
using known_hosts::HostOwner;
using Clock = std::chrono::steady_clock;
class UploadTemps;  // ssh/transfer/leftovers.hpp

// A task in the table. Its job is kept in the record's texts: the local path of a
// planned job is its local text (the source of an upload, the target of a download),
// and only a job whose local path differs keeps one of its own.
struct TaskEntry {
  TaskRecord record;
  std::unique_ptr<std::filesystem::path> other_local_path;
  bool local_path_is_text = false;  // the local path is the local text
  bool overwrite = false;
  std::uint32_t names_left_out = 0;  // TransferJob::names_left_out
  ConflictPolicy policy = ConflictPolicy::kAsk;
  std::uint64_t progress_seq = 0;  // the newest progress report applied
  // Made when a worker first watches the task; true once cancelled.
  std::optional<platform::Watch<bool>::Sender> cancel;

  const HostOwner& owner() const { return record.batch->owner; }
  util::Uuid session_id() const { return record.batch->session_id; }
  TransferJob job() const;
  void set_cancelled();
};

struct TaskMap {
  std::deque<util::Uuid> finished;  // ended tasks, oldest first
  std::map<util::Uuid, TaskEntry> tasks;
  // An entry lives while a worker holds or waits for its mutex: the last one to let
  // go removes it (TransferRegistry::release), so a long session's table stays flat.
  std::map<std::string, std::weak_ptr<platform::AsyncMutex>> path_locks;

  // Appends an ended task and evicts the oldest ended ones beyond 100.
  void record_finished(util::Uuid id);
};

// What a started worker holds while its task runs: the cancel signal, the path lock
// of its target and one transfer permit. Dropping it releases lock and permit; hand
// it to TransferRegistry::release so that a path lock nobody waits for leaves the table.
struct TaskLease {
  platform::Watch<bool>::Receiver cancel;
  std::string path_key;
  std::shared_ptr<platform::AsyncMutex> path_lock;
  platform::AsyncMutex::Guard guard;
  platform::FairSemaphore::Permit permit;
};

// A queued task and its job, for a new worker: a new batch's, or one that a conflict
// answer put back into the queue.
struct Requeued {
  util::Uuid task_id;
  TransferJob job;
};

class TransferRegistry {
 public:
  TransferRegistry();

  // ---- selections ----
  // Sweeps selections 300 s old or older, then stores a new one: "batch_limit" for an
  // upload of more than 100 paths, "selection_limit" with 200 live ones stored.
  net::awaitable<TransferResult<util::Uuid>> select(HostOwner owner, util::Uuid session_id, SelectionKind kind,
                                                     Clock::time_point now = Clock::now());
  // Takes the selection out: "invalid_selection" when unknown or expired (an expired
  // one is removed), "wrong_owner" / "wrong_session" leave it stored.
  net::awaitable<TransferResult<SelectionKind>> consume(HostOwner owner, util::Uuid session_id,
                                                        util::Uuid selection_id, Clock::time_point now = Clock::now());

  // ---- the task table ----
  // New queued tasks with one batch id, in job order: "batch_limit" for no job or more
  // than 100 without a folder job; "queue_limit" when the active tasks of the process
  // would exceed 10000.
  net::awaitable<TransferResult<std::vector<util::Uuid>>> queue_jobs(HostOwner owner, util::Uuid session_id,
                                                                     std::vector<TransferJob> jobs);
  // The owner's tasks of the session, by created_at then id.
  net::awaitable<std::vector<TaskSnapshot>> snapshot(HostOwner owner, util::Uuid session_id);
  // The same as a JSON array, written straight from the table's records: a queue of
  // thousands answers without a value tree of thousands of objects.
  net::awaitable<std::string> snapshot_json(HostOwner owner, util::Uuid session_id);
  // The local path of a completed download.
  net::awaitable<TransferResult<std::filesystem::path>> task_target(HostOwner owner, util::Uuid session_id,
                                                                    util::Uuid task_id);
  // Sets the byte counts of a running or finalizing task. Reports are numbered by
  // their worker; one older than the newest applied is dropped, so a late report
  // never rolls the counts back.
  net::awaitable<TransferResult<>> progress(HostOwner owner, util::Uuid task_id, std::uint64_t transferred,
                                            std::uint64_t total, std::uint64_t seq);
  // The user's cancel: queued, running or waiting_conflict tasks only.
  net::awaitable<TransferResult<>> cancel_task(HostOwner owner, util::Uuid task_id);
  // Cancels the active tasks of the owner's session; a finalizing one only sees the
  // signal.
  net::awaitable<void> cancel_session(HostOwner owner, util::Uuid session_id);
  // Removes the owner's selections, then cancels its active tasks of every session.
  net::awaitable<void> discard_owner(HostOwner owner);

  // ---- the worker's steps ----
  // Queued → running once the target's path lock and a permit are held.
  net::awaitable<TransferResult<TaskLease>> start(HostOwner owner, util::Uuid session_id, util::Uuid task_id);
  // Releases the lease's path lock and permit at once, then removes the path-lock
  // entry when no other worker holds or waits for it.
  net::awaitable<void> release(TaskLease lease);
  // Running → finalizing, just before a commit; "cancelled" for a cancelled task.
  net::awaitable<TransferResult<>> begin_finalizing(HostOwner owner, util::Uuid task_id);
  // Writes a run's outcome, applying the conflict policy.
  net::awaitable<void> finish_record(HostOwner owner, util::Uuid task_id, std::optional<TransferError> error);
  // The task's job when it is queued again for the same worker.
  net::awaitable<std::optional<TransferJob>> requeued_job(HostOwner owner, util::Uuid task_id);

  // ---- conflict answers and retry ----
  // Answers a waiting conflict (and, with apply_batch, sets the batch's policy);
  // gives the tasks put back into the queue.
  net::awaitable<TransferResult<std::vector<Requeued>>> resolve_conflict(HostOwner owner, util::Uuid session_id,
                                                                         util::Uuid task_id, bool overwrite,
                                                                         bool apply_batch);
  net::awaitable<TransferResult<>> skip_conflict(HostOwner owner, util::Uuid session_id, util::Uuid task_id);
  // A copy of a waiting_conflict, failed or cancelled task's job with `overwrite`.
  net::awaitable<TransferResult<TransferJob>> retry_job(HostOwner owner, util::Uuid session_id, util::Uuid task_id,
                                                        bool overwrite);

  platform::FairSemaphore& permits() { return shared_->permits; }
  // The upload temporary names of the process's tasks, and where some may remain.
  std::shared_ptr<UploadTemps> upload_temps() const { return shared_->temps; }
  // The entries of the path-lock table, live or not; for checks that it stays flat.
  net::awaitable<std::size_t> path_lock_entries();

 private:
  // Copies of the owner's records of the session, in snapshot order.
  net::awaitable<std::vector<TaskRecord>> snapshot_records(HostOwner owner, util::Uuid session_id);

  struct Shared {
    platform::AsyncLocked<std::map<util::Uuid, Selection>> selections;
    platform::AsyncLocked<TaskMap> tasks;
    platform::FairSemaphore permits{kTransferPermits};
    std::shared_ptr<UploadTemps> temps;
  };
  std::shared_ptr<Shared> shared_;
};

// The path-lock key: owner UUID, session UUID and target text, joined by ":".
std::string path_lock_key(const HostOwner& owner, util::Uuid session_id, const std::string& target);

}  // namespace ssh::transfer
