#pragma once
// The worker of one transfer task: waits for the target's path lock and a transfer
// permit, runs the task's copy or folder step, records the outcome, and runs the task
// again when its conflict policy put it back into the queue. It reports only through
// the task table.

#include <memory>
#include <vector>

#include "platform/runtime.hpp"
#include "ssh/sftp/browser.hpp"
#include "ssh/transfer/copy_steps.hpp"
#include "ssh/transfer/registry.hpp"

namespace ssh::transfer {

// Starts the worker as a detached task on the thread of the session's own task (where
// the session's SFTP answers arrive), so the copy's steps and its bookkeeping do not
// move between threads; never fails. The tasks of one batch share `folders`.
void spawn_transfer(platform::Runtime& runtime, TransferRegistry registry, std::shared_ptr<sftp::SftpBrowser> browser,
                    HostOwner owner, util::Uuid session_id, util::Uuid task_id, TransferJob job,
                    std::shared_ptr<BatchFolders> folders = nullptr);

// Workers of one batch alive at once: the two that hold the transfer permits, the ones
// that gave theirs up to flush a small download to disk (a flush takes a few times a
// small file's exchange with the server), and those waiting right behind them, so a
// permit passes on without a gap.
inline constexpr std::size_t kBatchWorkers = 8 * kTransferPermits;

// The workers of a batch's tasks (queued by the caller, in that order), started as earlier
// ones end, at most kBatchWorkers at a time: a batch of thousands of small files holds a
// few workers, not one per file. The tasks not started yet wait in the table as queued
// like any other, their jobs read from the table when their turn comes; one cancelled
// meanwhile is passed over. Never fails.
void spawn_batch(platform::Runtime& runtime, TransferRegistry registry, std::shared_ptr<sftp::SftpBrowser> browser,
                 HostOwner owner, util::Uuid session_id, std::vector<util::Uuid> task_ids);

// The worker's body, for tests that await it.
net::awaitable<void> run_transfer(platform::Runtime& runtime, TransferRegistry registry,
                                  std::shared_ptr<sftp::SftpBrowser> browser, HostOwner owner, util::Uuid session_id,
                                  util::Uuid task_id, TransferJob job,
                                  std::shared_ptr<BatchFolders> folders = nullptr);

}  // namespace ssh::transfer
