#pragma once
// The worker of one transfer task: waits for the target's path lock and a transfer
// permit, runs the task's copy or folder step, records the outcome, and runs the task
// again when its conflict policy put it back into the queue. It reports only through
// the task table.

#include <memory>

#include "platform/runtime.hpp"
#include "ssh/sftp/browser.hpp"
#include "ssh/transfer/copy_steps.hpp"
#include "ssh/transfer/registry.hpp"

namespace ssh::transfer {

// Starts the worker as a detached task on `runtime`; never fails. The tasks of one
// batch share `folders`.
void spawn_transfer(platform::Runtime& runtime, TransferRegistry registry, std::shared_ptr<sftp::SftpBrowser> browser,
                    HostOwner owner, util::Uuid session_id, util::Uuid task_id, TransferJob job,
                    std::shared_ptr<BatchFolders> folders = nullptr);

// The worker's body, for tests that await it.
net::awaitable<void> run_transfer(platform::Runtime& runtime, TransferRegistry registry,
                                  std::shared_ptr<sftp::SftpBrowser> browser, HostOwner owner, util::Uuid session_id,
                                  util::Uuid task_id, TransferJob job,
                                  std::shared_ptr<BatchFolders> folders = nullptr);

}  // namespace ssh::transfer
