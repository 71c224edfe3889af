#include "ssh/transfer/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "ssh/local/transfer_local.hpp"
#include "ssh/transfer/copy_steps.hpp"

namespace ssh::transfer {
namespace {

using TK = TransferErrorKind;
constexpr std::chrono::milliseconds kProgressInterval{100};

// Passes at most one report per 100 ms to the task table. Reports travel as separate
// tasks and may arrive out of order; each carries a number that only grows, so the
// table drops one older than what it shows.
class ProgressThrottle {
 public:
  ProgressThrottle(TransferRegistry registry, HostOwner owner, util::Uuid task_id,
                   std::shared_ptr<std::atomic<std::uint64_t>> seq)
      : registry_(std::move(registry)), owner_(std::move(owner)), task_id_(task_id), seq_(std::move(seq)) {}

  void report(net::any_io_executor ex, std::uint64_t transferred, std::uint64_t total) {
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (now - last_ < kProgressInterval) return;
      last_ = now;
    }
    const std::uint64_t seq = ++*seq_;
    net::co_spawn(
        ex,
        [registry = registry_, owner = owner_, id = task_id_, transferred, total,
         seq]() mutable -> net::awaitable<void> {
          (void)co_await registry.progress(owner, id, transferred, total, seq);
        },
        net::detached);
  }

 private:
  TransferRegistry registry_;
  HostOwner owner_;
  util::Uuid task_id_;
  std::shared_ptr<std::atomic<std::uint64_t>> seq_;
  std::mutex mu_;
  Clock::time_point last_ = Clock::now() - kProgressInterval;  // Guarded by mu_.
};

// "/a/b" → ("/a", "b"); "/b" → ("/", "b").
std::optional<std::pair<std::string, std::string>> split_remote(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::pair{slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

struct RunContext {
  platform::Runtime* runtime;
  TransferRegistry registry;
  std::shared_ptr<sftp::SftpBrowser> browser;
  HostOwner owner;
  util::Uuid session_id;
  util::Uuid task_id;
};

net::awaitable<TransferResult<std::uint64_t>> run_job(RunContext& ctx, const TransferJob& job, StepHooks hooks) {
  const bool upload = job.direction == TransferDirection::kUpload;
  auto split = split_remote(upload ? job.target : job.source);
  if (!split) co_return fail(TK::InvalidName);
  auto& [remote_dir, remote_name] = *split;
  if (!job.local_path) co_return fail(TK::LocalIo);
  if (upload && job.is_directory) {
    auto check = [path = *job.local_path] { return local::validate_upload_source(path, true); };
    auto checked = co_await ctx.runtime->run_blocking(std::move(check));
    if (!checked) co_return fail(TK::LocalIo);
    if (!*checked) co_return util::err(checked->error());
    auto made = co_await ensure_upload_directory(ctx.browser, job.target, hooks.cancel, hooks.folders, hooks.temps);
    if (!made) co_return util::err(made.error());
    auto finalized = co_await hooks.finalize();
    if (!finalized) co_return util::err(finalized.error());
    co_return std::uint64_t{0};
  }
  if (upload) {
    // The upload checks its local source in the hand-off that opens it.
    auto made = co_await ensure_upload_directory(ctx.browser, remote_dir, hooks.cancel, hooks.folders, hooks.temps);
    if (!made) co_return util::err(made.error());
    co_return co_await upload_file(ctx.browser, remote_dir, remote_name, *job.local_path, job.overwrite,
                                   std::move(hooks));
  }
  if (job.local_path->filename().string() != remote_name) co_return fail(TK::InvalidName);
  if (job.is_directory) {
    auto source = co_await validate_download_source(ctx.browser, job.source, true);
    if (!source) co_return util::err(source.error());
    auto made = co_await prepare_download_directory(*ctx.runtime, *job.local_path, hooks.cancel);
    if (!made) co_return util::err(made.error());
    auto finalized = co_await hooks.finalize();
    if (!finalized) co_return util::err(finalized.error());
    // The folder is made, but not all of it will come: its task must not end as
    // completed.
    if (job.names_left_out > 0) co_return util::err(TransferError::left_out(job.names_left_out));
    co_return std::uint64_t{0};
  }
  if (!job.local_path->has_parent_path()) co_return fail(TK::InvalidName);
  co_return co_await download_file(ctx.browser, remote_dir, remote_name, job.local_path->parent_path(),
                                   job.overwrite, std::move(hooks));
}

}  // namespace

net::awaitable<void> run_transfer(platform::Runtime& runtime, TransferRegistry registry,
                                  std::shared_ptr<sftp::SftpBrowser> browser, HostOwner owner, util::Uuid session_id,
                                  util::Uuid task_id, TransferJob job, std::shared_ptr<BatchFolders> folders) {
  RunContext ctx{&runtime, registry, std::move(browser), owner, session_id, task_id};
  auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (;;) {
    auto lease = co_await registry.start(owner, session_id, task_id);
    if (!lease) co_return;
    auto ex = co_await net::this_coro::executor;
    auto throttle = std::make_shared<ProgressThrottle>(registry, owner, task_id, seq);
    StepHooks hooks(runtime, lease->cancel);
    hooks.folders = folders;
    hooks.temps = registry.upload_temps();
    hooks.progress = [throttle, ex](std::uint64_t transferred, std::uint64_t total) {
      throttle->report(ex, transferred, total);
    };
    hooks.finalize = [registry, owner, task_id]() mutable -> net::awaitable<TransferResult<>> {
      co_return co_await registry.begin_finalizing(owner, task_id);
    };
    // The permit bounds the transfers that use the session's channel; a copy past its
    // last request gives it up early. The path lock stays held to the end.
    hooks.remote_done = [&permit = lease->permit] { permit.release(); };
    auto outcome = co_await run_job(ctx, job, std::move(hooks));
    // Lock and permit go first, so the next task starts while this one is recorded.
    co_await registry.release(std::move(*lease));
    if (outcome) {
      // The final count carries the highest number yet: no throttled report still on
      // its way can roll it back.
      (void)co_await registry.progress(owner, task_id, *outcome, *outcome, ++*seq);
    }
    // Named first: g++ 12 evaluates both arms of a conditional inside a co_await's
    // arguments.
    std::optional<TransferError> failure;
    if (!outcome) failure = outcome.error();
    co_await registry.finish_record(owner, task_id, std::move(failure));
    auto again = co_await registry.requeued_job(owner, task_id);
    if (!again) co_return;
    job = std::move(*again);
  }
}

void spawn_transfer(platform::Runtime& runtime, TransferRegistry registry, std::shared_ptr<sftp::SftpBrowser> browser,
                    HostOwner owner, util::Uuid session_id, util::Uuid task_id, TransferJob job,
                    std::shared_ptr<BatchFolders> folders) {
  runtime.spawn_at(session_id.to_string(), "transfer-" + task_id.to_string(),
                   [&runtime, registry = std::move(registry), browser = std::move(browser), owner = std::move(owner),
                    session_id, task_id, job = std::move(job),
                    folders = std::move(folders)]() -> net::awaitable<void> {
                     co_await run_transfer(runtime, registry, browser, owner, session_id, task_id, job, folders);
                   });
}

void spawn_batch(platform::Runtime& runtime, TransferRegistry registry, std::shared_ptr<sftp::SftpBrowser> browser,
                 HostOwner owner, util::Uuid session_id, std::vector<util::Uuid> task_ids) {
  // The tasks not started yet, in order; each one's job stays in the table alone until its
  // turn (a batch of thousands would otherwise hold every path twice). The lanes normally
  // share the session's thread; the lock keeps them right where no session claimed one
  // (tests, a session gone).
  struct Pending {
    std::mutex mu;
    std::vector<util::Uuid> ids;  // Guarded by mu.
    std::size_t next = 0;         // Guarded by mu.
    std::size_t lanes = 0;        // Guarded by mu.
    std::optional<util::Uuid> take() {
      std::lock_guard lock(mu);
      if (next == ids.size()) return std::nullopt;
      return ids[next++];
    }
    // True for the last lane to end.
    bool lane_ended() {
      std::lock_guard lock(mu);
      return --lanes == 0;
    }
  };
  const std::size_t lanes = std::min(kBatchWorkers, task_ids.size());
  auto pending = std::make_shared<Pending>();
  pending->ids = std::move(task_ids);
  pending->lanes = lanes;
  auto folders = std::make_shared<BatchFolders>();
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    runtime.spawn_at(
        session_id.to_string(), "transfer-batch",
        [&runtime, registry, browser, owner, session_id, pending, folders]() mutable -> net::awaitable<void> {
          for (;;) {
            auto task_id = pending->take();
            if (!task_id) break;
            // A task cancelled before its turn is no longer queued: passed over.
            auto job = co_await registry.requeued_job(owner, *task_id);
            if (!job) continue;
            // Arguments are lvalues: g++ 12 destroys a moved-in temporary argument
            // of a co_await call twice.
            co_await run_transfer(runtime, registry, browser, owner, session_id, *task_id, *job, folders);
          }
          // A batch of thousands leaves its plan and most of its task records
          // freed in the heaps of the threads that made them; give them back.
          if (pending->lane_ended()) malloc_trim(0);
        });
  }
}

}  // namespace ssh::transfer
