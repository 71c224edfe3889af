#include "ssh/transfer/registry.hpp"

#include <algorithm>

#include "util/time.hpp"

namespace ssh::transfer {
namespace {

using TK = TransferErrorKind;

// REQUIRES: the tasks mutex held. Ends an active task as cancelled; the caller
// records it as finished.
void cancel_entry(TaskEntry& entry) {
  entry.snapshot.status = TaskStatus::kCancelled;
  entry.cancel.send(true);
}

// REQUIRES: the tasks mutex held. The caller's own task, or why not.
TransferResult<TaskEntry*> find_task(TaskMap& map, const HostOwner& owner, util::Uuid task_id) {
  auto it = map.tasks.find(task_id);
  if (it == map.tasks.end()) return fail(TK::UnknownTask);
  if (!(it->second.owner == owner)) return fail(TK::WrongOwner);
  return &it->second;
}

TransferResult<TaskEntry*> find_session_task(TaskMap& map, const HostOwner& owner, util::Uuid session_id,
                                             util::Uuid task_id) {
  auto entry = find_task(map, owner, task_id);
  if (!entry) return entry;
  if (!((*entry)->snapshot.session_id == session_id)) return fail(TK::WrongTaskSession);
  return entry;
}

void set_error(TaskSnapshot& s, const std::optional<TransferError>& error) {
  if (error) {
    s.error = error->text();
    s.error_code = error->code();
  } else {
    s.error.reset();
    s.error_code.reset();
  }
}

}  // namespace

void TaskMap::record_finished(util::Uuid id) {
  finished.push_back(id);
  while (finished.size() > kKeptEndedTasks) {
    tasks.erase(finished.front());
    finished.pop_front();
  }
}

std::string path_lock_key(const HostOwner& owner, util::Uuid session_id, const std::string& target) {
  return owner.window_id.to_string() + ":" + session_id.to_string() + ":" + target;
}

TransferRegistry::TransferRegistry() : shared_(std::make_shared<Shared>()) {}

net::awaitable<TransferResult<util::Uuid>> TransferRegistry::select(HostOwner owner, util::Uuid session_id,
                                                                    SelectionKind kind, Clock::time_point now) {
  if (auto* upload = std::get_if<UploadPaths>(&kind); upload && upload->paths.size() > kMaxBatchJobs) {
    co_return fail(TK::BatchLimit);
  }
  auto map = co_await shared_->selections.lock();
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
  if (it == map->end()) co_return fail(TK::InvalidSelection);
  if (now - it->second.created >= kSelectionLifetime) {
    map->erase(it);
    co_return fail(TK::InvalidSelection);
  }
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
  if (jobs.empty() || (jobs.size() > kMaxBatchJobs && !has_folder)) co_return fail(TK::BatchLimit);
  auto map = co_await shared_->tasks.lock();
  std::erase_if(map->path_locks, [](const auto& item) { return item.second.expired(); });
  const auto active = static_cast<std::size_t>(std::count_if(
      map->tasks.begin(), map->tasks.end(), [](const auto& item) { return is_active(item.second.snapshot.status); }));
  if (active + jobs.size() > kMaxActiveTasks) co_return fail(TK::QueueLimit);
  const auto batch = util::Uuid::v4();
  std::vector<util::Uuid> ids;
  ids.reserve(jobs.size());
  for (auto& job : jobs) {
    const auto id = util::Uuid::v4();
    TaskSnapshot s;
    s.id = id;
    s.session_id = session_id;
    s.direction = job.direction;
    s.source = job.source;
    s.target = job.target;
    s.is_directory = job.is_directory;
    s.batch_id = batch;
    s.created_at = util::now_rfc3339();
    auto [sender, receiver] = platform::Watch<bool>::make(false);
    map->tasks.emplace(id, TaskEntry{owner, std::move(s), std::move(job), std::move(sender)});
    ids.push_back(id);
  }
  co_return ids;
}

net::awaitable<std::vector<TaskSnapshot>> TransferRegistry::snapshot(HostOwner owner, util::Uuid session_id) {
  std::vector<TaskSnapshot> out;
  {
    auto map = co_await shared_->tasks.lock();
    for (const auto& [id, entry] : map->tasks) {
      if (entry.owner == owner && entry.snapshot.session_id == session_id) out.push_back(entry.snapshot);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const TaskSnapshot& a, const TaskSnapshot& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  co_return out;
}

net::awaitable<TransferResult<std::filesystem::path>> TransferRegistry::task_target(HostOwner owner,
                                                                                   util::Uuid session_id,
                                                                                   util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_session_task(*map, owner, session_id, task_id);
  if (!entry) co_return util::err(entry.error());
  const auto& e = **entry;
  if (e.snapshot.status != TaskStatus::kCompleted || e.job.direction != TransferDirection::kDownload) {
    co_return fail(TK::TaskClosed);
  }
  if (!e.job.local_path) co_return fail(TK::LocalIo);
  co_return *e.job.local_path;
}

net::awaitable<TransferResult<>> TransferRegistry::progress(HostOwner owner, util::Uuid task_id,
                                                            std::uint64_t transferred, std::uint64_t total,
                                                            std::uint64_t seq) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  if (!entry) co_return util::err(entry.error());
  auto& e = **entry;
  if (e.snapshot.status != TaskStatus::kRunning && e.snapshot.status != TaskStatus::kFinalizing) {
    co_return fail(TK::TaskClosed);
  }
  if (seq < e.progress_seq) co_return TransferResult<>{};
  e.progress_seq = seq;
  e.snapshot.transferred_bytes = transferred;
  e.snapshot.total_bytes = total;
  co_return TransferResult<>{};
}

net::awaitable<TransferResult<>> TransferRegistry::cancel_task(HostOwner owner, util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  if (!entry) co_return util::err(entry.error());
  const auto status = (*entry)->snapshot.status;
  if (status != TaskStatus::kQueued && status != TaskStatus::kRunning && status != TaskStatus::kWaitingConflict) {
    co_return fail(TK::TaskClosed);
  }
  cancel_entry(**entry);
  map->record_finished(task_id);
  co_return TransferResult<>{};
}

namespace {

// REQUIRES: the tasks mutex held.
template <class Match>
void cancel_matching(TaskMap& map, Match match) {
  std::vector<util::Uuid> ended;
  for (auto& [id, entry] : map.tasks) {
    if (!match(entry)) continue;
    switch (entry.snapshot.status) {
      case TaskStatus::kFinalizing:
        // The commit is under way; the worker decides how it ends.
        entry.cancel.send(true);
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
  cancel_matching(*map, [&](const TaskEntry& e) { return e.owner == owner && e.snapshot.session_id == session_id; });
}

net::awaitable<void> TransferRegistry::discard_owner(HostOwner owner) {
  {
    auto selections = co_await shared_->selections.lock();
    std::erase_if(*selections, [&](const auto& item) { return item.second.owner == owner; });
  }
  auto map = co_await shared_->tasks.lock();
  cancel_matching(*map, [&](const TaskEntry& e) { return e.owner == owner; });
}

net::awaitable<TransferResult<TaskLease>> TransferRegistry::start(HostOwner owner, util::Uuid session_id,
                                                                  util::Uuid task_id) {
  std::shared_ptr<platform::AsyncMutex> path_lock;
  std::optional<platform::Watch<bool>::Receiver> cancel;
  {
    auto map = co_await shared_->tasks.lock();
    auto entry = find_session_task(*map, owner, session_id, task_id);
    if (!entry) co_return util::err(entry.error());
    if ((*entry)->snapshot.status != TaskStatus::kQueued) co_return fail(TK::TaskClosed);
    cancel = (*entry)->cancel.subscribe();
    auto& slot = map->path_locks[path_lock_key(owner, session_id, (*entry)->snapshot.target)];
    path_lock = slot.lock();
    if (!path_lock) {
      path_lock = std::make_shared<platform::AsyncMutex>();
      slot = path_lock;
    }
  }
  auto guard = co_await path_lock->lock();
  auto permit = co_await shared_->permits.acquire();
  {
    auto map = co_await shared_->tasks.lock();
    auto entry = find_task(*map, owner, task_id);
    if (!entry) co_return util::err(entry.error());
    if ((*entry)->snapshot.status != TaskStatus::kQueued) co_return fail(TK::TaskClosed);
    (*entry)->snapshot.status = TaskStatus::kRunning;
  }
  co_return TaskLease{std::move(*cancel), std::move(path_lock), std::move(guard), std::move(permit)};
}

net::awaitable<TransferResult<>> TransferRegistry::begin_finalizing(HostOwner owner, util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  if (!entry) co_return util::err(entry.error());
  auto& s = (*entry)->snapshot;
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
  auto& s = e.snapshot;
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
    } else if (e.policy == ConflictPolicy::kAsk || e.job.overwrite) {
      s.status = TaskStatus::kWaitingConflict;
      set_error(s, error);
    } else {
      e.job.overwrite = true;
      s.status = TaskStatus::kQueued;
      set_error(s, std::nullopt);
    }
  } else {
    s.status = TaskStatus::kFailed;
    set_error(s, error);
  }
  if (s.status == TaskStatus::kCompleted || s.status == TaskStatus::kFailed || s.status == TaskStatus::kSkipped) {
    map->record_finished(task_id);
  }
}

net::awaitable<std::optional<TransferJob>> TransferRegistry::requeued_job(HostOwner owner, util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_task(*map, owner, task_id);
  if (!entry || (*entry)->snapshot.status != TaskStatus::kQueued) co_return std::nullopt;
  co_return (*entry)->job;
}

net::awaitable<TransferResult<std::vector<Requeued>>> TransferRegistry::resolve_conflict(HostOwner owner,
                                                                                         util::Uuid session_id,
                                                                                         util::Uuid task_id,
                                                                                         bool overwrite,
                                                                                         bool apply_batch) {
  auto map = co_await shared_->tasks.lock();
  auto named = find_session_task(*map, owner, session_id, task_id);
  if (!named) co_return util::err(named.error());
  if ((*named)->snapshot.status != TaskStatus::kWaitingConflict) co_return fail(TK::TaskClosed);
  const auto batch = (*named)->snapshot.batch_id;
  const auto direction = (*named)->snapshot.direction;
  std::vector<Requeued> requeued;
  std::vector<util::Uuid> skipped;
  for (auto& [id, e] : map->tasks) {
    if (!(e.owner == owner) || !(e.snapshot.session_id == session_id)) continue;
    const bool selected =
        id == task_id || (apply_batch && e.snapshot.batch_id == batch && e.snapshot.direction == direction);
    if (!selected) continue;
    if (apply_batch) e.policy = overwrite ? ConflictPolicy::kOverwrite : ConflictPolicy::kSkip;
    if (e.snapshot.status != TaskStatus::kWaitingConflict) continue;
    set_error(e.snapshot, std::nullopt);
    if (overwrite) {
      e.job.overwrite = true;
      e.snapshot.status = TaskStatus::kQueued;
      requeued.push_back(Requeued{id, e.job});
    } else {
      e.snapshot.status = TaskStatus::kSkipped;
      skipped.push_back(id);
    }
  }
  for (const auto& id : skipped) map->record_finished(id);
  co_return requeued;
}

net::awaitable<TransferResult<>> TransferRegistry::skip_conflict(HostOwner owner, util::Uuid session_id,
                                                                 util::Uuid task_id) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_session_task(*map, owner, session_id, task_id);
  if (!entry) co_return util::err(entry.error());
  auto& s = (*entry)->snapshot;
  if (s.status != TaskStatus::kWaitingConflict || s.error_code != std::optional<std::string>("conflict")) {
    co_return fail(TK::TaskClosed);
  }
  s.status = TaskStatus::kSkipped;
  map->record_finished(task_id);
  co_return TransferResult<>{};
}

net::awaitable<TransferResult<TransferJob>> TransferRegistry::retry_job(HostOwner owner, util::Uuid session_id,
                                                                        util::Uuid task_id, bool overwrite) {
  auto map = co_await shared_->tasks.lock();
  auto entry = find_session_task(*map, owner, session_id, task_id);
  if (!entry) co_return util::err(entry.error());
  const auto& s = (*entry)->snapshot;
  if (s.status != TaskStatus::kWaitingConflict && s.status != TaskStatus::kFailed &&
      s.status != TaskStatus::kCancelled) {
    co_return fail(TK::TaskClosed);
  }
  if (overwrite && s.error_code != std::optional<std::string>("conflict")) co_return fail(TK::TaskClosed);
  auto job = (*entry)->job;
  job.overwrite = overwrite;
  co_return job;
}

}  // namespace ssh::transfer
