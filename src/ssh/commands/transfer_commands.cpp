/*
 * Exposes the SSH window's file-transfer commands to the dispatcher as coroutines that check the
 * calling window, derive its owner, parse ids, and then work through the transfer store in
 * ctx.state.transfers. Blocking local filesystem work goes to ctx.runtime.run_blocking, and native
 * pickers go through the shell's dialog layer. A select or choose command stores a selection for a
 * connected session and answers its id. ssh_start_transfer consumes that id, plans jobs (uploads
 * from local paths, downloads over the session's SFTP browser), queues them and spawns workers.
 * The snapshot, cancel, reveal, conflict and retry commands then act on the queued tasks by task
 * id.
 */
#include "ssh/commands/transfer_commands.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include "ssh/commands/sftp_commands.hpp"
#include "ssh/commands/terminal_events.hpp"
#include "ssh/local/transfer_local.hpp"
#include "ssh/sftp/remote_path.hpp"
#include "ssh/transfer/copy_steps.hpp"
#include "ssh/transfer/worker.hpp"
#include "state/app_state.hpp"

namespace ssh::commands {
namespace {

using known_hosts::HostOwner;
using transfer::TransferErrorKind;

// A queue answer this long (about 2,000 tasks) is followed by a trim of the heaps.
constexpr std::size_t kTrimAfterAnswerBytes = 1u << 20;

// The owner derived from the calling window, paired with the parsed session id; session-scoped
// store calls take both together.
struct Caller {
  HostOwner owner;
  util::Uuid session_id;
};

// Refuses unless ctx.window passes require_ssh_window, then asks the app state for the owner tied
// to that window; ssh_cancel_transfer uses only this because it takes no session id.
SshResult<HostOwner> window_owner(lib::Context& ctx) {
  if (auto window = require_ssh_window(ctx.window); !window) return util::err(window.error());
  return ctx.state.ssh_owner_for_window(ctx.window);
}

// The window is checked before the id is parsed, so a call from the wrong window fails with the
// window error even when its id is also malformed; whether the session is connected is not checked
// here.
SshResult<Caller> preamble(lib::Context& ctx, std::string_view session_id) {
  auto owner = window_owner(ctx);
  if (!owner) return util::err(owner.error());
  auto id = parse_id(session_id);
  if (!id) return util::err(id.error());
  return Caller{std::move(*owner), *id};
}

// Calls pass a bare TransferErrorKind here, which converts to the TransferError this takes.
util::Err<SshError> transfer_error(const transfer::TransferError& e) { return util::err(SshError::transfer(e)); }

// Ids go back to the caller as their string form, a JSON string.
util::Json id_json(const util::Uuid& id) { return util::Json(id.to_string()); }

// Runs a picker through the shell's dialog layer and waits for its one answer:
// the chosen paths, empty when the user cancelled; nullopt when the dialog went away
// without answering.
net::awaitable<std::optional<std::vector<std::filesystem::path>>> pick(lib::Context& ctx, platform::DialogKind kind) {
  // The sender goes to the shell with the request and the receiver stays here; the one answer is
  // awaited only after the request has been handed off.
  auto [sender, receiver] = platform::DialogReply::make();
  platform::DialogRequest request;
  request.kind = kind;
  request.window = ctx.window;
  ctx.shell.file_dialog(std::move(request), std::move(sender));
  co_return co_await receiver.receive();
}

// The caller's session, refused unless it is connected: before anything is read, stored
// or asked of the user.
net::awaitable<SshResult<Caller>> connected_caller(lib::Context& ctx, std::string_view session_id) {
  // Ownership and id format are checked synchronously first; only then is the session store
  // awaited for the connected state.
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  auto connected = co_await require_connected_session(ctx.state.sessions, who->owner, who->session_id);
  if (!connected) co_return util::err(connected.error());
  co_return *who;
}

// Stores a selection for the caller's session and answers its id.
net::awaitable<SshResult<util::Json>> store_selection(lib::Context& ctx, const Caller& who,
                                                      transfer::SelectionKind kind) {
  // The store hands out the new selection's id; a refusal from the store becomes a transfer error.
  auto id = co_await ctx.state.transfers.select(who.owner, who.session_id, std::move(kind));
  if (!id) co_return transfer_error(id.error());
  co_return id_json(*id);
}

// The canonical form of an existing local folder that downloads may go to.
net::awaitable<SshResult<std::filesystem::path>> local_download_folder(lib::Context& ctx,
                                                                      const std::filesystem::path& folder) {
  // The job borrows `folder`, which outlives the wait (see ssh_start_transfer).
  auto job = [&folder] { return local::download_directory(folder); };
  // The result has two layers: an outer failure of the blocking run itself becomes LocalError::Io,
  // while an inner error is the one download_directory reported and is passed through as it is.
  auto resolved = co_await ctx.runtime.run_blocking(job);
  if (!resolved) co_return util::err(SshError::local(local::LocalError::Io));
  if (!*resolved) co_return util::err(SshError::local(resolved->error()));
  co_return std::move(**resolved);
}

}  // namespace

// The connection check comes first, so a disconnected session is refused before the disk is
// touched.
net::awaitable<SshResult<util::Json>> ssh_select_local_upload(lib::Context ctx, std::string session_id,
                                                              std::string directory, std::vector<std::string> names) {
  auto who = co_await connected_caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // The job borrows `directory` and `names`, parameters held in this coroutine's frame until it
  // returns.
  auto job = [&directory, &names] { return local::upload_paths(directory, names); };
  auto paths = co_await ctx.runtime.run_blocking(job);
  // Outer failure of the blocking run maps to LocalError::Io; an inner error from upload_paths is
  // passed on unchanged.
  if (!paths) co_return util::err(SshError::local(local::LocalError::Io));
  if (!*paths) co_return util::err(SshError::local(paths->error()));
  // Selections are named before they are passed: g++ 12 destroys a temporary argument of
  // a co_await call twice.
  transfer::SelectionKind kind = transfer::UploadPaths{std::move(**paths)};
  co_return co_await store_selection(ctx, *who, std::move(kind));
}

net::awaitable<SshResult<util::Json>> ssh_select_local_download_directory(lib::Context ctx, std::string session_id,
                                                                          std::string directory) {
  auto who = co_await connected_caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // The stored selection holds the canonical folder returned by local_download_folder, not the
  // text the caller sent.
  const std::filesystem::path wanted(directory);
  auto folder = co_await local_download_folder(ctx, wanted);
  if (!folder) co_return util::err(folder.error());
  transfer::SelectionKind kind = transfer::DownloadDirectory{std::move(*folder)};
  co_return co_await store_selection(ctx, *who, std::move(kind));
}

net::awaitable<SshResult<util::Json>> ssh_choose_upload_files(lib::Context ctx, std::string session_id) {
  auto who = co_await connected_caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // Three outcomes: nullopt (dialog gone without answering) gives InvalidSelection; an empty list
  // means the user cancelled and answers JSON null with nothing stored; otherwise every path must
  // be absolute.
  auto chosen = co_await pick(ctx, platform::DialogKind::kOpenFiles);
  if (!chosen) co_return transfer_error(TransferErrorKind::InvalidSelection);
  if (chosen->empty()) co_return util::Json(nullptr);
  // The dialog layer answers local paths; anything else is not a file we can read.
  for (const auto& p : *chosen) {
    if (!p.is_absolute()) co_return transfer_error(TransferErrorKind::LocalIo);
  }
  transfer::SelectionKind kind = transfer::UploadPaths{std::move(*chosen)};
  co_return co_await store_selection(ctx, *who, std::move(kind));
}

net::awaitable<SshResult<util::Json>> ssh_choose_download_directory(lib::Context ctx, std::string session_id) {
  auto who = co_await connected_caller(ctx, session_id);
  if (!who) co_return util::err(who.error());
  auto chosen = co_await pick(ctx, platform::DialogKind::kPickFolder);
  if (!chosen) co_return transfer_error(TransferErrorKind::InvalidSelection);
  if (chosen->empty()) co_return util::Json(nullptr);
  // A folder picker must answer exactly one absolute path; for example two paths, or one relative
  // path, give LocalIo.
  if (chosen->size() != 1 || !chosen->front().is_absolute()) co_return transfer_error(TransferErrorKind::LocalIo);
  auto folder = co_await local_download_folder(ctx, chosen->front());
  if (!folder) co_return util::err(folder.error());
  transfer::SelectionKind kind = transfer::DownloadDirectory{std::move(*folder)};
  co_return co_await store_selection(ctx, *who, std::move(kind));
}

net::awaitable<SshResult<util::Json>> ssh_start_transfer(lib::Context ctx, std::string session_id,
                                                         std::string selection_id, std::string remote_directory,
                                                         std::vector<std::string> remote_names) {
  // Unlike the select commands, this uses no connection check of its own; the SFTP browser lookup
  // stands in for it.
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // The browser and the remote path are obtained before the selection is consumed, so a missing
  // SFTP channel or a bad path fails without using the selection up.
  auto browser = co_await sftp_for_session(ctx.state, who->owner, who->session_id);
  if (!browser) co_return util::err(browser.error());
  // The normalized form is what uploads are planned under and what downloads read from.
  auto folder = sftp::normalize_remote_path(remote_directory);
  if (!folder) co_return util::err(SshError::sftp(folder.error()));
  auto selection = parse_id(selection_id);
  if (!selection) co_return util::err(selection.error());
  // Consuming removes the selection from the store; a second start with the same id fails here.
  auto kind = co_await ctx.state.transfers.consume(who->owner, who->session_id, *selection);
  if (!kind) co_return transfer_error(kind.error());

  // From here on the selection is used up, whatever happens.
  std::vector<transfer::TransferJob> jobs;
  if (auto* upload = std::get_if<transfer::UploadPaths>(&*kind)) {
    // Uploads take their names from the selection itself, so any remote names sent with an upload
    // selection are refused.
    if (!remote_names.empty()) co_return transfer_error(TransferErrorKind::InvalidSelection);
    // The job borrows locals of this frame, which outlives the wait: g++ 12 mishandles a
    // job that owns moved-in captures here (the paths were gone when it ran).
    const std::vector<std::filesystem::path> paths = std::move(upload->paths);
    const std::string remote = *folder;
    auto plan = [&paths, &remote] { return local::plan_uploads(paths, remote); };
    auto planned = co_await ctx.runtime.run_blocking(plan);
    if (!planned) co_return transfer_error(TransferErrorKind::LocalIo);
    if (!*planned) co_return transfer_error(planned->error());
    jobs = std::move(**planned);
  } else {
    const auto& download = std::get<transfer::DownloadDirectory>(*kind);
    // A download needs between 1 and kMaxBatchJobs names; zero names, or one more than the limit,
    // gives BatchLimit.
    if (remote_names.empty() || remote_names.size() > transfer::kMaxBatchJobs) {
      co_return transfer_error(TransferErrorKind::BatchLimit);
    }
    // Download planning runs over the session's SFTP browser, from the normalized remote folder
    // into the canonical local folder.
    auto planned = co_await transfer::plan_downloads(*browser, *folder, std::move(remote_names), download.folder);
    if (!planned) co_return transfer_error(planned.error());
    jobs = std::move(*planned);
  }

  // The store assigns one task id per job, in the order the ids are returned.
  auto ids = co_await ctx.state.transfers.queue_jobs(who->owner, who->session_id, std::move(jobs));
  if (!ids) co_return transfer_error(ids.error());
  util::Json out = util::Json::array();
  // The answer array is filled before the ids are moved into spawn_batch below.
  for (const auto& id : *ids) out.push_back(id.to_string());
  // spawn_batch is not awaited; the command answers with the ids once it has been called.
  transfer::spawn_batch(ctx.runtime, ctx.state.transfers, *browser, who->owner, who->session_id, std::move(*ids));
  co_return out;
}

net::awaitable<SshResult<lib::JsonText>> ssh_transfer_snapshot(lib::Context ctx, std::string session_id) {
  // The snapshot needs no connection; it reads only the store's records for this owner and
  // session.
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // Named first: g++ 12 mishandles a co_await inside a braced initialiser.
  auto text = co_await ctx.state.transfers.snapshot_json(who->owner, who->session_id);
  // The trim is chosen by the answer's byte length: for example, a 1.5 MiB answer is over the 1
  // MiB threshold and trims, while a 500 KiB answer does not.
  lib::JsonText out{std::move(text)};
  // The copies the answer was written from are freed by now: a queue of thousands
  // gives their pages back rather than leave them in this thread's heap.
  if (out.text.size() > kTrimAfterAnswerBytes) malloc_trim(0);
  co_return out;
}

net::awaitable<SshResult<util::Json>> ssh_cancel_transfer(lib::Context ctx, std::string task_id) {
  // Cancelling is keyed by owner and task id alone; no session id is taken.
  auto owner = window_owner(ctx);
  if (!owner) co_return util::err(owner.error());
  auto id = parse_id(task_id);
  if (!id) co_return util::err(id.error());
  auto done = co_await ctx.state.transfers.cancel_task(*owner, *id);
  if (!done) co_return transfer_error(done.error());
  co_return util::Json(nullptr);
}

net::awaitable<SshResult<util::Json>> ssh_reveal_download(lib::Context ctx, std::string session_id,
                                                          std::string task_id) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  auto id = parse_id(task_id);
  if (!id) co_return util::err(id.error());
  // The store answers the local path of the task's target, refusing tasks it does not hold for
  // this session.
  auto path = co_await ctx.state.transfers.task_target(who->owner, who->session_id, *id);
  if (!path) co_return transfer_error(path.error());
  // The file manager is another program: its answer may take a while.
  auto reveal = [&shell = ctx.shell, path = *path]() -> transfer::TransferResult<> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return transfer::fail(TransferErrorKind::LocalIo);
    if (!S_ISREG(st.st_mode)) return transfer::fail(TransferErrorKind::InvalidTargetType);
    if (!shell.reveal_path(path)) return transfer::fail(TransferErrorKind::LocalIo);
    return {};
  };
  // Outer failure of the blocking run maps to LocalIo; an inner error from the lambda is passed on
  // unchanged.
  auto revealed = co_await ctx.runtime.run_blocking(std::move(reveal));
  if (!revealed) co_return transfer_error(TransferErrorKind::LocalIo);
  if (!*revealed) co_return transfer_error(revealed->error());
  co_return util::Json(nullptr);
}

net::awaitable<SshResult<util::Json>> ssh_resolve_transfer_conflict(lib::Context ctx, std::string session_id,
                                                                    std::string task_id, bool overwrite,
                                                                    bool apply_batch) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // Skipping needs no connection; overwriting starts workers, which do.
  std::shared_ptr<sftp::SftpBrowser> browser;
  if (overwrite) {
    auto found = co_await sftp_for_session(ctx.state, who->owner, who->session_id);
    if (!found) co_return util::err(found.error());
    browser = std::move(*found);
  }
  auto id = parse_id(task_id);
  if (!id) co_return util::err(id.error());
  // apply_batch is passed through to the store; the store answers the tasks it requeued, which may
  // be none.
  auto requeued = co_await ctx.state.transfers.resolve_conflict(who->owner, who->session_id, *id, overwrite,
                                                                apply_batch);
  if (!requeued) co_return transfer_error(requeued.error());
  // Workers are spawned only when tasks came back, using each returned task's id.
  if (!requeued->empty()) {
    std::vector<util::Uuid> ids;
    for (const auto& task : *requeued) ids.push_back(task.task_id);
    transfer::spawn_batch(ctx.runtime, ctx.state.transfers, browser, who->owner, who->session_id, std::move(ids));
  }
  co_return util::Json(nullptr);
}

net::awaitable<SshResult<util::Json>> ssh_skip_transfer_conflict(lib::Context ctx, std::string session_id,
                                                                 std::string task_id) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // Skipping needs no browser; it is handled by the store alone.
  auto id = parse_id(task_id);
  if (!id) co_return util::err(id.error());
  auto done = co_await ctx.state.transfers.skip_conflict(who->owner, who->session_id, *id);
  if (!done) co_return transfer_error(done.error());
  co_return util::Json(nullptr);
}

net::awaitable<SshResult<util::Json>> ssh_retry_transfer(lib::Context ctx, std::string session_id,
                                                         std::string task_id, bool overwrite) {
  auto who = preamble(ctx, session_id);
  if (!who) co_return util::err(who.error());
  // The browser is obtained before the task id is parsed, so a missing SFTP channel is reported
  // first.
  auto browser = co_await sftp_for_session(ctx.state, who->owner, who->session_id);
  if (!browser) co_return util::err(browser.error());
  auto id = parse_id(task_id);
  if (!id) co_return util::err(id.error());
  auto job = co_await ctx.state.transfers.retry_job(who->owner, who->session_id, *id, overwrite);
  if (!job) co_return transfer_error(job.error());
  // The retried job is copied into a one-element batch, so *job can still be moved into
  // spawn_transfer below.
  std::vector<transfer::TransferJob> single{*job};
  auto ids = co_await ctx.state.transfers.queue_jobs(who->owner, who->session_id, std::move(single));
  if (!ids) co_return transfer_error(ids.error());
  // The worker gets a new, empty BatchFolders for this one job.
  transfer::spawn_transfer(ctx.runtime, ctx.state.transfers, *browser, who->owner, who->session_id, ids->front(),
                           std::move(*job), std::make_shared<transfer::BatchFolders>());
  // The answer is the id queue_jobs returned for the requeued job.
  co_return id_json(ids->front());
}

// Each entry names the argument keys in the order the lambda's parameters take them; the snapshot
// is registered with async_text, matching its TextReply.
void register_transfer_commands(lib::Dispatcher& d) {
  using Strings = std::vector<std::string>;
  d.async("ssh_select_local_upload", {"sessionId", "directory", "names"},
          [](lib::Context ctx, std::string id, std::string directory, Strings names) -> net::awaitable<lib::Reply> {
            co_return to_reply(
                co_await ssh_select_local_upload(ctx, std::move(id), std::move(directory), std::move(names)));
          });
  d.async("ssh_select_local_download_directory", {"sessionId", "directory"},
          [](lib::Context ctx, std::string id, std::string directory) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_select_local_download_directory(ctx, std::move(id), std::move(directory)));
          });
  d.async("ssh_choose_upload_files", {"sessionId"}, [](lib::Context ctx, std::string id) -> net::awaitable<lib::Reply> {
    co_return to_reply(co_await ssh_choose_upload_files(ctx, std::move(id)));
  });
  d.async("ssh_choose_download_directory", {"sessionId"},
          [](lib::Context ctx, std::string id) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_choose_download_directory(ctx, std::move(id)));
          });
  d.async("ssh_start_transfer", {"sessionId", "selectionId", "remoteDirectory", "remoteNames"},
          [](lib::Context ctx, std::string id, std::string selection, std::string remote,
             Strings names) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_start_transfer(ctx, std::move(id), std::move(selection), std::move(remote),
                                                           std::move(names)));
          });
  d.async_text("ssh_transfer_snapshot", {"sessionId"},
               [](lib::Context ctx, std::string id) -> net::awaitable<lib::TextReply> {
                 co_return to_reply(co_await ssh_transfer_snapshot(ctx, std::move(id)));
               });
  d.async("ssh_cancel_transfer", {"taskId"}, [](lib::Context ctx, std::string id) -> net::awaitable<lib::Reply> {
    co_return to_reply(co_await ssh_cancel_transfer(ctx, std::move(id)));
  });
  d.async("ssh_reveal_download", {"sessionId", "taskId"},
          [](lib::Context ctx, std::string id, std::string task) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_reveal_download(ctx, std::move(id), std::move(task)));
          });
  d.async("ssh_resolve_transfer_conflict", {"sessionId", "taskId", "overwrite", "applyBatch"},
          [](lib::Context ctx, std::string id, std::string task, bool overwrite,
             bool apply_batch) -> net::awaitable<lib::Reply> {
            co_return to_reply(
                co_await ssh_resolve_transfer_conflict(ctx, std::move(id), std::move(task), overwrite, apply_batch));
          });
  d.async("ssh_skip_transfer_conflict", {"sessionId", "taskId"},
          [](lib::Context ctx, std::string id, std::string task) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_skip_transfer_conflict(ctx, std::move(id), std::move(task)));
          });
  d.async("ssh_retry_transfer", {"sessionId", "taskId", "overwrite"},
          [](lib::Context ctx, std::string id, std::string task, bool overwrite) -> net::awaitable<lib::Reply> {
            co_return to_reply(co_await ssh_retry_transfer(ctx, std::move(id), std::move(task), overwrite));
          });
}

}  // namespace ssh::commands
