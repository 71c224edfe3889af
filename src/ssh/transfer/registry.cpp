/*
 * Keeps transfer state behind two async mutexes: one-shot selections that expire after
 * kSelectionLifetime, and a TaskMap of task entries, their finish order and per-target path locks.
 * A task goes through queue_jobs (queued) and start, which waits for its target's path lock, then
 * a permit, and marks it running. It then goes through begin_finalizing and finish_record, which
 * ends it or, on a conflict, parks or requeues it by its policy; release frees the lease
 * afterwards. Cancellation, conflict resolution and retries act on entries under the tasks mutex.
 * Ended tasks stay visible to snapshots until kKeptEndedTasks newer ones push them out.
 */
#include "ssh/transfer/registry.hpp"

#include <algorithm>

#include "ssh/transfer/leftovers.hpp"
#include "util/time.hpp"

namespace ssh::transfer {
namespace {

using TK = TransferErrorKind;

// REQUIRES: the tasks mutex held. Ends an active task as cancelled; the caller
// records it as finished.
void cancel_entry(TaskEntry& entry) {
  entry.record.status = TaskStatus::kCancelled;
  entry.set_cancelled();
}

// REQUIRES: the tasks mutex held. The caller's own task, or why not.
TransferResult<TaskEntry*> find_task(TaskMap& map, const HostOwner& owner, util::Uuid task_id) {
  // Unknown ids are checked before ownership, so another owner's task answers WrongOwner rather
  // than UnknownTask.
  auto it = map.tasks.find(task_id);
  if (it == map.tasks.end()) return fail(TK::UnknownTask);
  if (!(it->second.owner() == owner)) return fail(TK::WrongOwner);
  return &it->second;
}

TransferResult<TaskEntry*> find_session_task(TaskMap& map, const HostOwner& owner, util::Uuid session_id,
                                             util::Uuid task_id) {
  auto entry = find_task(map, owner, task_id);
  if (!entry) return entry;
  // Ownership is checked before the session, so the caller's own task in another session answers
  // WrongTaskSession.
  if (!((*entry)->session_id() == session_id)) return fail(TK::WrongTaskSession);
  return entry;
}

void set_error(TaskRecord& r, const std::optional<TransferError>& error) { r.error = error; }

// REQUIRES: the tasks mutex held. Removes the entry of `key` once its mutex is gone.
void erase_dead_path_lock(TaskMap& map, const std::string& key) {
  auto it = map.path_locks.find(key);
  // The weak slot expires once no lease or waiting start holds the mutex; a live slot is left for
  // those holders.
  if (it != map.path_locks.end() && it->second.expired()) map.path_locks.erase(it);
}

bool waits_on_conflict(const TaskRecord& r) {
  // Skipping needs both the waiting status and a recorded Conflict error.
  return r.status == TaskStatus::kWaitingConflict && r.error && *r.error == TK::Conflict;
}

}  // namespace

TransferJob TaskEntry::job() const {
  TransferJob job;
  job.source = record.source.str();
  job.target = record.target.str();
  job.direction = record.direction;
  job.overwrite = overwrite;
  job.is_directory = record.is_directory;
  job.names_left_out = names_left_out;
  // The local path takes one of three forms: its own stored copy, the source or target text itself
  // (flagged at queue time when they were equal), or none.
  if (other_local_path) {
    job.local_path = *other_local_path;
  } else if (local_path_is_text) {
    job.local_path = record.direction == TransferDirection::kUpload ? job.source : job.target;
  }
  return job;
}

void TaskEntry::set_cancelled() {
  if (cancel) cancel->send(true);
}

void TaskMap::record_finished(util::Uuid id) {
  // Ended ids are kept in finish order, and past kKeptEndedTasks the oldest ended task is erased
  // from tasks too; e.g. if the limit were 2, ending a third task would drop the first.
  finished.push_back(id);
  while (finished.size() > kKeptEndedTasks) {
    tasks.erase(finished.front());
    finished.pop_front();
  }
}

std::string path_lock_key(const HostOwner& owner, util::Uuid session_id, const std::string& target) {
  // Window, session and target are joined with ':', so the same target in another session or
  // window gets its own lock.
  return owner.window_id.to_string() + ":" + session_id.to_string() + ":" + target;
}

TransferRegistry::TransferRegistry() : shared_(std::make_shared<Shared>()) {
  // Every registry makes its own UploadTemps.
  shared_->temps = std::make_shared<UploadTemps>();
}

net::awaitable<TransferResult<util::Uuid>> TransferRegistry::select(HostOwner owner, util::Uuid session_id,
                                                                    SelectionKind kind, Clock::time_point now) {
  // Upload selections over kMaxBatchJobs paths are refused before the selections lock is taken.
  if (auto* upload = std::get_if<UploadPaths>(&kind); upload && upload->paths.size() > kMaxBatchJobs) {
    co_return fail(TK::BatchLimit);
  }
  auto map = co_await shared_->selections.lock();
  // Expired selections are purged on each select, so kMaxSelections counts only live ones.
  std::erase_if(*map, [&](const auto& item) { return now - item.second.created >= kSelectionLifetime; });
  if (map->size() >= kMaxSelections) co_return fail(TK::SelectionLimit);
  const auto id = util::Uuid::v4();
  map->emplace(id, Selection{std::move(owner), session_id, std::move(kind), now});
  co_return id;
}

net::awaitable<TransferResult<SelectionKind>> TransferRegistry::consume(HostOwner owner, util::Uuid session_id,
                                                                        util::Uuid selection_id,
                                                                        Clock::time_point now) {
  auto map = co_await shared_->selections.lock();
  auto it = map->find(selection_id);
  // A selection is taken at most once: a successful consume erases it.
  if (it == map->end()) co_return fail(TK::InvalidSelection);
  // An expired selection is erased and answers InvalidSelection, the same as an unknown id.
  if (now - it->second.created >= kSelectionLifetime) {
    map->erase(it);
    co_return fail(TK::InvalidSelection);
  }
  // A wrong owner or session leaves the selection in place for its real caller.
  if (!(it->second.owner == owner)) co_return fail(TK::WrongOwner);
  if (!(it->second.session_id == session_id)) co_return fail(TK::WrongSelectionSession);
  auto kind = std::move(it->second.kind);
  map->erase(it);
  co_return kind;
}

net::awaitable<TransferResult<std::vector<util::Uuid>>> TransferRegistry::queue_jobs(HostOwner owner,
                                                                                    util::Uuid session_id,
                                                                                    std::vector<TransferJob> jobs) {
  const bool has_folder = std::any_of(jobs.begin(), jobs.end(), [](const auto& j) { return j.is_directory; });
  // Empty batches are refused; the job-count limit does not apply when any job is a folder.
  if (jobs.empty() || (jobs.size() > kMaxBatchJobs && !has_folder)) co_return fail(TK::BatchLimit);
  auto map = co_await shared_->tasks.lock();
  // Dead path-lock slots are pruned on each queueing, besides the cleanup after each release.
  std::erase_if(map->path_locks, [](const auto& item) { return item.second.expired(); });
  // Active tasks are counted across all owners and sessions; e.g. 10 active tasks and 5 new jobs
  // are checked as 15 against kMaxActiveTasks.
  const auto active = static_cast<std::size_t>(std::count_if(
      map->tasks.begin(), map->tasks.end(), [](const auto& item) { return is_active(item.second.record.status); }));
  if (active + jobs.size() > kMaxActiveTasks) co_return fail(TK::QueueLimit);
  // All jobs of one call share a batch record with a fresh id, which resolve_conflict uses to
  // apply one choice to the whole batch.
  const auto batch = std::make_shared<const TaskBatch>(TaskBatch{std::move(owner), session_id, util::Uuid::v4()});
  PathTexts texts;
  std::vector<util::Uuid> ids;
  ids.reserve(jobs.size());
  for (auto& job : jobs) {
    const auto id = util::Uuid::v4();
    TaskEntry entry;
    TaskRecord& r = entry.record;
    r.id = id;
    r.batch = batch;
    r.direction = job.direction;
    r.source = texts.make(job.source);
    r.target = texts.make(job.target);
    r.is_directory = job.is_directory;
    // Creation time is taken from the wall clock, not from the Clock used for selections.
    r.created = std::chrono::system_clock::now();
    const std::string& local_text = job.direction == TransferDirection::kUpload ? job.source : job.target;
    // A local path equal to the local side's text is not stored again; job() rebuilds it from the
    // text.
    if (job.local_path && job.local_path->native() == local_text) {
      entry.local_path_is_text = true;
    } else if (job.local_path) {
      entry.other_local_path = std::make_unique<std::filesystem::path>(std::move(*job.local_path));
    }
    entry.overwrite = job.overwrite;
    entry.names_left_out = job.names_left_out;
    // Entries start without a cancel watch; start makes one on first use.
    map->tasks.emplace(id, std::move(entry));
    ids.push_back(id);
  }
  co_return ids;
}

net::awaitable<std::vector<TaskRecord>> TransferRegistry::snapshot_records(HostOwner owner, util::Uuid session_id) {
  std::vector<TaskRecord> out;
  {
    auto map = co_await shared_->tasks.lock();
    // Records are copied under the tasks lock and sorted after it is released, keeping the lock
    // short.
    auto wanted = [&](const TaskEntry& e) { return e.owner() == owner && e.session_id() == session_id; };
    out.reserve(static_cast<std::size_t>(
        std::count_if(map->tasks.begin(), map->tasks.end(), [&](const auto& item) { return wanted(item.second); })));
    for (const auto& [id, entry] : map->tasks) {
      if (wanted(entry)) out.push_back(entry.record);
    }
  }
  // No two records are equal in this order (ids are unique): an in-place sort will do.
  std::sort(out.begin(), out.end(), snapshot_order);
  co_return out;
}

net::awaitable<std::vector<TaskSnapshot>> TransferRegistry::snapshot(HostOwner owner, util::Uuid session_id) {
  auto records = co_await snapshot_records(owner, session_id);
  std::vector<TaskSnapshot> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.snapshot());
  co_return out;
}

net::awaitable<std::string> TransferRegistry::snapshot_json(HostOwner owner, util::Uuid session_id) {
  auto records = co_await snapshot_records(owner, session_id);
  // Reserves two bytes for the brackets plus each record's size and one separator, one byte more
  // than a non-empty list needs.
  std::size_t size = 2;
  for (const auto& r : records) size += snapshot_json_size(r) + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  SnapshotWriter writer(out);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    writer.write(records[i]);
  }
  out += ']';
  co_return out;
}

net::awaitable<TransferResult<std::filesystem::path>> TransferRegistry::task_target(HostOwner owner,
                                                                                   util::Uuid session_id,
                                                                                   util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_session_task(*map, owner, session_id, task_id);
  if (!entry) co_return util::err(entry.error());
  const auto& e = **entry;
  // Only a completed download has a local file to name; any other task answers TaskClosed.
  if (e.record.status != TaskStatus::kCompleted || e.record.direction != TransferDirection::kDownload) {
    co_return fail(TK::TaskClosed);
  }
  auto local_path = e.job().local_path;
  // A task that recorded no local path answers LocalIo.
  if (!local_path) co_return fail(TK::LocalIo);
  co_return std::move(*local_path);
}

net::awaitable<TransferResult<>> TransferRegistry::progress(HostOwner owner, util::Uuid task_id,
                                                            std::uint64_t transferred, std::uint64_t total,
                                                            std::uint64_t seq) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  if (!entry) co_return util::err(entry.error());
  auto& e = **entry;
  if (e.record.status != TaskStatus::kRunning && e.record.status != TaskStatus::kFinalizing) {
    co_return fail(TK::TaskClosed);
  }
  // Reports may arrive out of order: one with a smaller seq than the last accepted is dropped
  // without error, and an equal one is applied; e.g. after seq 7, seq 5 is ignored and seq 7 again
  // overwrites.
  if (seq < e.progress_seq) co_return TransferResult<>{};
  e.progress_seq = seq;
  e.record.transferred_bytes = transferred;
  e.record.total_bytes = total;
  co_return TransferResult<>{};
}

net::awaitable<TransferResult<>> TransferRegistry::cancel_task(HostOwner owner, util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  if (!entry) co_return util::err(entry.error());
  const auto status = (*entry)->record.status;
  // A finalizing task cannot be cancelled here, while cancel_session and discard_owner still
  // signal it.
  if (status != TaskStatus::kQueued && status != TaskStatus::kRunning && status != TaskStatus::kWaitingConflict) {
    co_return fail(TK::TaskClosed);
  }
  // The task counts as ended at once, before its worker notices the signal.
  cancel_entry(**entry);
  map->record_finished(task_id);
  co_return TransferResult<>{};
}

namespace {

// REQUIRES: the tasks mutex held.
template <class Match>
void cancel_matching(TaskMap& map, Match match) {
  // Ended ids are gathered and recorded after the loop, because record_finished may erase entries
  // from the map being iterated.
  std::vector<util::Uuid> ended;
  for (auto& [id, entry] : map.tasks) {
    if (!match(entry)) continue;
    switch (entry.record.status) {
      case TaskStatus::kFinalizing:
        // The commit is under way; the worker decides how it ends.
        entry.set_cancelled();
        break;
      case TaskStatus::kQueued:
      case TaskStatus::kRunning:
      case TaskStatus::kWaitingConflict:
        cancel_entry(entry);
        ended.push_back(id);
        break;
      default:
        break;
    }
  }
  for (const auto& id : ended) map.record_finished(id);
}

}  // namespace

net::awaitable<void> TransferRegistry::cancel_session(HostOwner owner, util::Uuid session_id) {
  auto map = co_await shared_->tasks.lock();
  cancel_matching(*map, [&](const TaskEntry& e) { return e.owner() == owner && e.session_id() == session_id; });
}

net::awaitable<void> TransferRegistry::discard_owner(HostOwner owner) {
  {
    auto selections = co_await shared_->selections.lock();
    std::erase_if(*selections, [&](const auto& item) { return item.second.owner == owner; });
  }
  // The selections lock is dropped before the tasks lock is taken, so the two are never held
  // together here.
  auto map = co_await shared_->tasks.lock();
  cancel_matching(*map, [&](const TaskEntry& e) { return e.owner() == owner; });
}

net::awaitable<TransferResult<TaskLease>> TransferRegistry::start(HostOwner owner, util::Uuid session_id,
                                                                  util::Uuid task_id) {
  // Works in two locked phases with the waits unlocked between them, so other registry calls
  // proceed while this task waits for its target and a permit.
  std::shared_ptr<platform::AsyncMutex> path_lock;
  std::optional<platform::Watch<bool>::Receiver> cancel;
  std::string key;
  {
    auto map = co_await shared_->tasks.lock();
    auto entry = find_session_task(*map, owner, session_id, task_id);
    if (!entry) co_return util::err(entry.error());
    auto& e = **entry;
    if (e.record.status != TaskStatus::kQueued) co_return fail(TK::TaskClosed);
    // A watch made by an earlier start of this entry gets a new receiver, so one cancel reaches
    // every receiver.
    if (e.cancel) {
      cancel = e.cancel->subscribe();
    } else {
      auto [sender, receiver] = platform::Watch<bool>::make(false);
      e.cancel.emplace(std::move(sender));
      cancel.emplace(std::move(receiver));
    }
    key = path_lock_key(owner, session_id, e.record.target.str());
    // operator[] makes an empty weak slot for a new key, and lock() gives null for it or for an
    // expired one; the new mutex stored there is shared by every later start on the same key.
    auto& slot = map->path_locks[key];
    path_lock = slot.lock();
    if (!path_lock) {
      path_lock = std::make_shared<platform::AsyncMutex>();
      slot = path_lock;
    }
  }
  // The target's lock comes before the permit, so tasks queued behind the same target hold no
  // permit while they wait.
  auto guard = co_await path_lock->lock();
  auto permit = co_await shared_->permits.acquire();
  {
    auto map = co_await shared_->tasks.lock();
    // The state is checked again after the waits, since the task may have been cancelled, or
    // erased by record_finished, in the meantime.
    auto entry = find_task(*map, owner, task_id);
    std::optional<TransferError> refused;
    if (!entry) {
      refused = entry.error();
    } else if ((*entry)->record.status != TaskStatus::kQueued) {
      refused = TK::TaskClosed;
    }
    if (refused) {
      // A task cancelled while it waited: its worker is the last holder of the lock
      // unless others wait for the same target.
      permit.release();
      guard.release();
      path_lock.reset();
      erase_dead_path_lock(*map, key);
      co_return util::err(std::move(*refused));
    }
    (*entry)->record.status = TaskStatus::kRunning;
  }
  // The lease carries the cancel receiver, the key, the mutex, its guard and the permit; release
  // takes it back and frees them.
  co_return TaskLease{std::move(*cancel), std::move(key), std::move(path_lock), std::move(guard), std::move(permit)};
}

net::awaitable<void> TransferRegistry::release(TaskLease lease) {
  // The key is moved out first; the guard goes before the mutex's last reference, and the tasks
  // lock is taken only after that, so erase_dead_path_lock can see the slot expired.
  const std::string key = std::move(lease.path_key);
  lease.permit.release();
  lease.guard.release();
  lease.path_lock.reset();
  auto map = co_await shared_->tasks.lock();
  erase_dead_path_lock(*map, key);
}

net::awaitable<std::size_t> TransferRegistry::path_lock_entries() {
  auto map = co_await shared_->tasks.lock();
  co_return map->path_locks.size();
}

net::awaitable<TransferResult<>> TransferRegistry::begin_finalizing(HostOwner owner, util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  if (!entry) co_return util::err(entry.error());
  auto& s = (*entry)->record;
  // A cancel that landed while the task ran answers Cancelled rather than TaskClosed, so the
  // worker can tell the two apart.
  if (s.status == TaskStatus::kCancelled) co_return fail(TK::Cancelled);
  if (s.status != TaskStatus::kRunning) co_return fail(TK::TaskClosed);
  s.status = TaskStatus::kFinalizing;
  co_return TransferResult<>{};
}

net::awaitable<void> TransferRegistry::finish_record(HostOwner owner, util::Uuid task_id,
                                                     std::optional<TransferError> error) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  if (!entry) co_return;
  auto& e = **entry;
  auto& s = e.record;
  // A cancelled task keeps its status, and any error reported for it is still recorded.
  if (s.status == TaskStatus::kCancelled) {
    if (error) set_error(s, error);
    co_return;
  }
  if (s.status != TaskStatus::kRunning && s.status != TaskStatus::kFinalizing) co_return;
  if (!error) {
    s.status = TaskStatus::kCompleted;
  } else if (*error == TK::Conflict) {
    if (e.policy == ConflictPolicy::kSkip) {
      s.status = TaskStatus::kSkipped;
      set_error(s, std::nullopt);
    } else if (e.policy == ConflictPolicy::kAsk || e.overwrite) {
      s.status = TaskStatus::kWaitingConflict;
      set_error(s, error);
    } else {
      e.overwrite = true;
      s.status = TaskStatus::kQueued;
      set_error(s, std::nullopt);
    }
  } else {
    s.status = TaskStatus::kFailed;
    set_error(s, error);
  }
  // Waiting and requeued tasks have not ended, so they stay out of the finish order.
  if (s.status == TaskStatus::kCompleted || s.status == TaskStatus::kFailed || s.status == TaskStatus::kSkipped) {
    map->record_finished(task_id);
  }
}

net::awaitable<std::optional<TransferJob>> TransferRegistry::requeued_job(HostOwner owner, util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  // Answers nothing when the task is gone, belongs to another owner, or is not queued, e.g. after
  // finish_record skipped or parked it.
  if (!entry || (*entry)->record.status != TaskStatus::kQueued) co_return std::nullopt;
  co_return (*entry)->job();
}

net::awaitable<TransferResult<std::vector<Requeued>>> TransferRegistry::resolve_conflict(HostOwner owner,
                                                                                         util::Uuid session_id,
                                                                                         util::Uuid task_id,
                                                                                         bool overwrite,
                                                                                         bool apply_batch) {
  auto map = co_await shared_->tasks.lock();
  auto named = find_session_task(*map, owner, session_id, task_id);
  if (!named) co_return util::err(named.error());
  if ((*named)->record.status != TaskStatus::kWaitingConflict) co_return fail(TK::TaskClosed);
  const auto batch = (*named)->record.batch->id;
  const auto direction = (*named)->record.direction;
  std::vector<Requeued> requeued;
  std::vector<util::Uuid> skipped;
  // With apply_batch, every task of the caller's session in the same batch and direction is
  // selected. The policy is set even on tasks not yet in conflict, so finish_record settles their
  // later conflicts the same way.
  for (auto& [id, e] : map->tasks) {
    if (!(e.owner() == owner) || !(e.session_id() == session_id)) continue;
    const bool selected =
        id == task_id || (apply_batch && e.record.batch->id == batch && e.record.direction == direction);
    if (!selected) continue;
    if (apply_batch) e.policy = overwrite ? ConflictPolicy::kOverwrite : ConflictPolicy::kSkip;
    if (e.record.status != TaskStatus::kWaitingConflict) continue;
    set_error(e.record, std::nullopt);
    if (overwrite) {
      e.overwrite = true;
      e.record.status = TaskStatus::kQueued;
      // Requeued tasks are handed back with their jobs for the caller to run.
      requeued.push_back(Requeued{id, e.job()});
    } else {
      e.record.status = TaskStatus::kSkipped;
      skipped.push_back(id);
    }
  }
  // Skipped ids are recorded after the loop, since record_finished may erase from the map.
  for (const auto& id : skipped) map->record_finished(id);
  co_return requeued;
}

net::awaitable<TransferResult<>> TransferRegistry::skip_conflict(HostOwner owner, util::Uuid session_id,
                                                                 util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_session_task(*map, owner, session_id, task_id);
  if (!entry) co_return util::err(entry.error());
  auto& s = (*entry)->record;
  if (!waits_on_conflict(s)) co_return fail(TK::TaskClosed);
  s.status = TaskStatus::kSkipped;
  map->record_finished(task_id);
  co_return TransferResult<>{};
}

net::awaitable<TransferResult<TransferJob>> TransferRegistry::retry_job(HostOwner owner, util::Uuid session_id,
                                                                        util::Uuid task_id, bool overwrite) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_session_task(*map, owner, session_id, task_id);
  if (!entry) co_return util::err(entry.error());
  const auto& s = (*entry)->record;
  if (s.status != TaskStatus::kWaitingConflict && s.status != TaskStatus::kFailed &&
      s.status != TaskStatus::kCancelled) {
    co_return fail(TK::TaskClosed);
  }
  // Overwrite is offered only to a task whose recorded error is Conflict.
  if (overwrite && !(s.error && *s.error == TK::Conflict)) co_return fail(TK::TaskClosed);
  // The entry itself is unchanged: the caller gets a copy of its job with the requested overwrite
  // flag.
  auto job = (*entry)->job();
  job.overwrite = overwrite;
  co_return job;
}

}  // namespace ssh::transfer
