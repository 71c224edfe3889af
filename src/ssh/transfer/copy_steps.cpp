#include "ssh/transfer/copy_steps.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "ssh/local/transfer_local.hpp"
#include "ssh/sftp/read_ahead.hpp"
#include "ssh/sftp/remote_path.hpp"
#include "ssh/transfer/local_commit.hpp"
#include "util/unique_fd.hpp"

namespace ssh::transfer {
namespace {

namespace fs = std::filesystem;
using TK = TransferErrorKind;
using sftp::Attrs;
using sftp::fx::kEof;
using sftp::fx::kNoSuchFile;
using sftp::fx::kOpUnsupported;

// Local reads of an upload and writes of a download go to the blocking pool in
// blocks of this size, so the pool is not visited once per 32 KiB chunk.
constexpr std::size_t kLocalBlockBytes = kChunkBytes * kRequestsInFlight;
// A download's chunks read and not yet written, at most (8 MiB): the reads go on while
// a block is written, and stop when the disk falls that far behind.
constexpr std::size_t kReadAheadHeldChunks = 4 * kRequestsInFlight;
constexpr std::uint32_t kUploadOpenFlags =
    sftp::open_flag::kWrite | sftp::open_flag::kCreate | sftp::open_flag::kExclusive;

bool is_folder(const Attrs& a) { return a.is_directory_bit(); }
bool is_regular(const Attrs& a) { return a.permissions && (*a.permissions & sftp::kFileTypeMask) == sftp::kTypeFile; }

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// ---- upload ----

struct LocalSource {
  util::UniqueFd fd;
  std::uint64_t size = 0;
  std::optional<timespec> modified;
};

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

TransferResult<LocalSource> open_source(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(TK::LocalIo);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(TK::LocalIo);
  return LocalSource{std::move(fd), static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

// Up to kLocalBlockBytes from `offset`; fewer only at the end of the file.
std::optional<std::vector<std::uint8_t>> read_block(int fd, std::uint64_t offset) {
  std::vector<std::uint8_t> block(kLocalBlockBytes);
  std::size_t have = 0;
  while (have < block.size()) {
    const ssize_t n = ::pread(fd, block.data() + have, block.size() - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  block.resize(have);
  return block;
}

struct UploadRun {
  std::shared_ptr<sftp::SftpBrowser> browser;
  std::string target;
  std::string temp;
  std::string handle;
  bool handle_open = true;
  bool overwrite = false;
  LocalSource source;
  StepHooks hooks;
};

net::awaitable<TransferResult<std::uint64_t>> copy_up(UploadRun& run) {
  auto& client = run.browser->client();
  std::deque<std::pair<sftp::InFlight, std::size_t>> flights;
  std::vector<std::uint8_t> block;
  std::size_t block_at = 0;
  std::uint64_t sent = 0, transferred = 0;
  bool local_end = false;
  for (;;) {
    while (!local_end && flights.size() < kRequestsInFlight) {
      if (block_at == block.size()) {
        if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
        auto job = [fd = run.source.fd.get(), sent] { return read_block(fd, sent); };
        auto read = co_await run.hooks.runtime->run_blocking(std::move(job));
        if (!read || !*read) co_return fail(TK::LocalIo);
        block = std::move(**read);
        block_at = 0;
        if (block.empty()) {
          local_end = true;
          break;
        }
      }
      const std::size_t n = std::min<std::size_t>(kChunkBytes, block.size() - block_at);
      sftp::Writer w;
      w.str(run.handle).u64(sent).bytes(std::span<const std::uint8_t>(block.data() + block_at, n));
      flights.emplace_back(client.send(sftp::fxp::kWrite, std::move(w.data())), n);
      sent += n;
      block_at += n;
    }
    if (flights.empty()) break;
    auto [flight, n] = std::move(flights.front());
    flights.pop_front();
    auto answer = co_await client.wait(std::move(flight));
    if (!answer || !sftp::as_status(*answer)) co_return fail(TK::RemoteIo);
    transferred += n;
    run.hooks.progress(transferred, run.source.size);
    if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
  }

  // The source must not have changed while it was read.
  struct stat st {};
  if (::fstat(run.source.fd.get(), &st) != 0) co_return fail(TK::LocalIo);
  if (transferred != run.source.size || static_cast<std::uint64_t>(st.st_size) != transferred ||
      !same_time(run.source.modified, st.st_mtim)) {
    co_return fail(TK::SourceChanged);
  }
  run.handle_open = false;
  auto closed = co_await client.close(run.handle);
  if (!closed) co_return fail(TK::RemoteIo);
  if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
  auto finalized = co_await run.hooks.finalize();
  if (!finalized) co_return util::err(finalized.error());

  // Commit: a hard link never replaces a file that appeared meanwhile; posix-rename
  // replaces the target in one step when overwriting was chosen.
  auto seen = co_await client.lstat(run.target);
  if (seen) {
    if (!run.overwrite) co_return fail(TK::Conflict);
    if (!is_regular(*seen)) co_return fail(TK::InvalidTargetType);
    if (!run.browser->posix_rename()) co_return fail(TK::UnsupportedOverwrite);
    auto renamed = co_await client.posix_rename(run.temp, run.target);
    if (renamed) co_return transferred;
    if (renamed.error().is_status(kOpUnsupported)) co_return fail(TK::UnsupportedOverwrite);
    co_return fail(TK::UnknownFinalization);
  }
  if (!seen.error().is_status(kNoSuchFile)) co_return fail(TK::RemoteIo);
  auto linked = co_await client.hardlink(run.temp, run.target);
  if (linked) {
    auto removed = co_await client.remove(run.temp);
    if (!removed) co_return fail(TK::UnknownFinalization);
    co_return transferred;
  }
  if (linked.error().is_status(kOpUnsupported)) co_return fail(TK::UnsupportedCommit);
  auto again = co_await client.lstat(run.target);
  if (!again && again.error().is_status(kNoSuchFile)) co_return fail(TK::RemoteIo);
  co_return fail(TK::UnknownFinalization);
}

// ---- download ----

struct DownloadRun {
  explicit DownloadRun(StepHooks h) : hooks(std::move(h)) {}
  StepHooks hooks;
  std::shared_ptr<sftp::SftpBrowser> browser;
  std::string remote_path;
  std::string remote_name;
  fs::path local_folder;
  util::UniqueFd folder;
  std::string temp;
  bool temp_created = false;
  util::UniqueFd temp_fd;
  std::string handle;
  bool handle_open = false;
  bool overwrite = false;
};

bool write_all_at(int fd, const std::vector<std::uint8_t>& data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the chunks one after the other from `offset` on the blocking pool; the read-
// ahead goes on meanwhile. The block's write-back starts at once, so the fsync before
// the commit finds little left to write (a hint: its failure is the fsync's to report).
// The chunks go back to the read-ahead afterwards, to take the next answers.
net::awaitable<TransferResult<>> write_chunks(DownloadRun& run, sftp::ReadAhead& stream,
                                              std::vector<sftp::ReadAhead::Chunk> chunks, std::uint64_t& written,
                                              std::uint64_t total) {
  struct Wrote {
    std::optional<std::uint64_t> bytes;
    std::vector<sftp::ReadAhead::Chunk> chunks;
  };
  auto job = [fd = run.temp_fd.get(), chunks = std::move(chunks), at = written]() mutable {
    Wrote out;
    std::uint64_t offset = at;
    for (const auto& chunk : chunks) {
      if (!write_all_at(fd, chunk.data, offset)) return out;
      offset += chunk.data.size();
    }
#ifdef __linux__
    (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(offset - at), SYNC_FILE_RANGE_WRITE);
#endif
    out.bytes = offset - at;
    out.chunks = std::move(chunks);
    return out;
  };
  auto wrote = co_await run.hooks.runtime->run_blocking(std::move(job));
  if (!wrote || !wrote->bytes) co_return fail(TK::LocalIo);
  stream.give_back(std::move(wrote->chunks));
  if (*wrote->bytes == 0) co_return TransferResult<>{};
  written += *wrote->bytes;
  run.hooks.progress(written, total);
  co_return TransferResult<>{};
}

// The same folder is still at the folder's path (nobody moved another one in).
bool folder_unchanged(const DownloadRun& run) {
  struct stat held {}, now {};
  if (::fstat(run.folder.get(), &held) != 0 || ::lstat(run.local_folder.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

net::awaitable<TransferResult<std::uint64_t>> copy_down(DownloadRun& run, std::uint64_t total) {
  auto& client = run.browser->client();
  run.temp = ".kavo-download-" + util::Uuid::v4().to_string();
  run.temp_fd = util::UniqueFd(::openat(run.folder.get(), run.temp.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!run.temp_fd) co_return fail(TK::LocalIo);
  run.temp_created = true;

  // The reads run ahead in the session's task, which sends the next READ for every
  // answer; this task takes the data in batches and writes them. Each chunk is judged
  // as its answers would be, in file order.
  sftp::ReadAheadLimits limits;
  limits.chunk = kChunkBytes;
  limits.in_flight = kRequestsInFlight;
  limits.held_chunks = kReadAheadHeldChunks;
  limits.batch_bytes = kLocalBlockBytes;
  auto stream = sftp::ReadAhead::start(run.browser->shared_client(), run.handle, total, limits);
  struct StopReads {
    std::shared_ptr<sftp::ReadAhead> stream;
    ~StopReads() { stream->stop(); }
  } stop_reads{stream};
  std::uint64_t received = 0, written = 0;
  bool end = false;
  while (!end) {
    if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
    auto next = co_await stream->next(run.hooks.cancel);
    if (!next) {
      if (next.error() == sftp::ReadAhead::Stop::kCancelled) co_return fail(TK::Cancelled);
      co_return fail(TK::RemoteIo);
    }
    for (const auto& chunk : next->chunks) {
      received += chunk.data.size();
      if (received > total) co_return fail(TK::SourceChanged);
      if (chunk.end == sftp::ReadAhead::Chunk::End::kFailed) co_return fail(TK::RemoteIo);
      if (chunk.end == sftp::ReadAhead::Chunk::End::kEof) end = true;
    }
    if (!end && next->exhausted) co_return fail(TK::RemoteIo);
    auto wrote = co_await write_chunks(run, *stream, std::move(next->chunks), written, total);
    if (!wrote) co_return util::err(wrote.error());
  }
  stream->stop();
  if (received != total) co_return fail(TK::SourceChanged);

  auto attrs = co_await client.fstat(run.handle);
  if (!attrs) co_return fail(TK::RemoteIo);
  if (attrs->size != std::optional<std::uint64_t>(total)) co_return fail(TK::SourceChanged);
  run.handle_open = false;
  auto closed = co_await client.close(run.handle);
  if (!closed) co_return fail(TK::RemoteIo);

  auto sync = [fd = run.temp_fd.get()] { return ::fsync(fd) == 0; };
  auto synced = co_await run.hooks.runtime->run_blocking(std::move(sync));
  if (!synced || !*synced) co_return fail(TK::LocalIo);
  if (!run.temp_fd.close()) co_return fail(TK::LocalIo);

  if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
  auto finalized = co_await run.hooks.finalize();
  if (!finalized) co_return util::err(finalized.error());

  // Re-check both sides: the session or window may have been closed (the cancel
  // signal), or a folder on either path swapped for a link.
  auto source = co_await validate_download_source(run.browser, run.remote_path, false);
  if (!source) co_return util::err(source.error());
  auto folder = co_await prepare_download_directory(*run.hooks.runtime, run.local_folder, run.hooks.cancel);
  if (!folder) co_return util::err(folder.error());
  if (!folder_unchanged(run)) co_return fail(TK::InvalidLocalDirectoryTarget);

  struct stat st {};
  const bool target_exists = ::fstatat(run.folder.get(), run.remote_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  auto committed = run.overwrite && target_exists
                       ? finalize_download_with_overwrite(run.folder.get(), run.temp, run.remote_name)
                       : finalize_download_without_overwrite(run.folder.get(), run.temp, run.remote_name);
  if (!committed) co_return util::err(committed.error());
  co_return total;
}

}  // namespace

net::awaitable<TransferResult<>> prepare_download_directory(platform::Runtime& runtime, fs::path folder,
                                                            platform::Watch<bool>::Receiver cancel) {
  auto job = [folder = std::move(folder), cancel = std::move(cancel)] {
    return local::ensure_download_directory(folder, cancel);
  };
  auto done = co_await runtime.run_blocking(std::move(job));
  if (!done) co_return fail(TK::LocalIo);
  co_return std::move(*done);
}

net::awaitable<TransferResult<>> validate_download_source(std::shared_ptr<sftp::SftpBrowser> browser,
                                                          std::string path, bool is_directory) {
  auto normal = sftp::normalize_remote_path(path);
  if (!normal) co_return fail(TK::InvalidName);
  // Every level is asked about at once (one round trip, not one per level) and judged
  // from the path up, as one at a time would be: the first level that fails decides.
  std::vector<std::string> levels;
  for (std::string at = *normal;; at = parent_of(at)) {
    levels.push_back(at);
    if (at == "/") break;
  }
  auto& client = browser->client();
  std::vector<sftp::InFlight> flights;
  flights.reserve(levels.size());
  for (const auto& level : levels) {
    sftp::Writer w;
    w.str(level);
    flights.push_back(client.send(sftp::fxp::kLstat, std::move(w.data())));
  }
  for (std::size_t i = 0; i < flights.size(); ++i) {
    auto answer = co_await client.wait(std::move(flights[i]));
    std::optional<Attrs> attrs;
    if (answer && answer->type == sftp::fxp::kAttrs) {
      sftp::Reader r(answer->body);
      attrs = r.attrs();
    }
    if (!attrs) co_return fail(TK::RemoteIo);
    const bool ok = (i == 0 && !is_directory) ? is_regular(*attrs) : is_folder(*attrs);
    if (!ok) co_return fail(TK::UnsupportedRemoteType);
  }
  co_return TransferResult<>{};
}

net::awaitable<TransferResult<std::vector<TransferJob>>> plan_downloads(std::shared_ptr<sftp::SftpBrowser> browser,
                                                                         std::string remote_folder,
                                                                         std::vector<std::string> names,
                                                                         fs::path local_folder) {
  auto folder_ok = co_await validate_download_source(browser, remote_folder, true);
  if (!folder_ok) co_return util::err(folder_ok.error());
  auto& client = browser->client();
  struct Item {
    std::string remote;
    fs::path local;
    std::int32_t depth;
  };
  std::vector<Item> stack;
  for (const auto& name : names) {
    if (!is_valid_download_name(name)) co_return fail(TK::InvalidName);
    auto remote = sftp::join_remote(remote_folder, name);
    if (!remote) co_return fail(TK::InvalidName);
    stack.push_back(Item{std::move(*remote), local_folder / name, 0});
  }
  std::vector<TransferJob> jobs;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.depth > kMaxTreeDepth || jobs.size() >= kMaxTreeEntries) co_return fail(TK::TreeLimit);
    auto attrs = co_await client.lstat(item.remote);
    if (!attrs) co_return fail(TK::RemoteIo);
    TransferJob job;
    job.source = item.remote;
    job.target = item.local.string();
    job.local_path = item.local;
    job.direction = TransferDirection::kDownload;
    if (is_folder(*attrs)) {
      auto handle = co_await client.opendir(item.remote);
      if (!handle) co_return fail(TK::RemoteIo);
      std::optional<TransferError> failed;
      for (bool done = false; !done && !failed;) {
        auto batch = co_await client.readdir(*handle);
        if (!batch) {
          if (!batch.error().is_status(kEof)) failed = TK::RemoteIo;
          break;
        }
        for (const auto& entry : *batch) {
          if (entry.name == "." || entry.name == "..") continue;
          if (jobs.size() + stack.size() > kMaxTreeEntries - 2) {
            failed = TK::TreeLimit;
            break;
          }
          if (!is_valid_download_name(entry.name)) {
            failed = TK::InvalidName;
            break;
          }
          auto remote = sftp::join_remote(item.remote, entry.name);
          if (!remote) {
            failed = TK::InvalidName;
            break;
          }
          stack.push_back(Item{std::move(*remote), item.local / entry.name, item.depth + 1});
        }
      }
      auto closed = co_await client.close(*handle);
      if (failed) co_return util::err(*failed);
      if (!closed) co_return fail(TK::RemoteIo);
      job.is_directory = true;
    } else if (!is_regular(*attrs)) {
      co_return fail(TK::UnsupportedRemoteType);
    }
    jobs.push_back(std::move(job));
  }
  co_return jobs;
}

net::awaitable<TransferResult<>> ensure_upload_directory(std::shared_ptr<sftp::SftpBrowser> browser,
                                                         std::string path, platform::Watch<bool>::Receiver cancel) {
  auto normal = sftp::normalize_remote_path(path);
  if (!normal) co_return fail(TK::InvalidName);
  auto walk = co_await browser->directory_creation.lock();
  auto& client = browser->client();
  std::string prefix;
  std::size_t at = 1;
  while (at < normal->size()) {
    const auto slash = normal->find('/', at);
    const auto end = slash == std::string::npos ? normal->size() : slash;
    prefix = normal->substr(0, end);
    at = end + 1;
    if (cancel.get()) co_return fail(TK::Cancelled);
    auto attrs = co_await client.lstat(prefix);
    if (attrs) {
      if (!is_folder(*attrs)) co_return fail(TK::InvalidDirectoryTarget);
      continue;
    }
    if (!attrs.error().is_status(kNoSuchFile)) co_return fail(TK::RemoteIo);
    auto made = co_await client.mkdir(prefix);
    if (made) continue;
    auto again = co_await client.lstat(prefix);
    if (!again) co_return fail(TK::RemoteIo);
    if (!is_folder(*again)) co_return fail(TK::InvalidDirectoryTarget);
  }
  if (cancel.get()) co_return fail(TK::Cancelled);
  co_return TransferResult<>{};
}

net::awaitable<TransferResult<std::uint64_t>> upload_file(std::shared_ptr<sftp::SftpBrowser> browser,
                                                          std::string remote_dir, std::string remote_name,
                                                          fs::path local_path, bool overwrite, StepHooks hooks) {
  auto& client = browser->client();
  auto target = sftp::join_remote(remote_dir, remote_name);
  if (!target) co_return fail(TK::InvalidName);
  auto seen = co_await client.lstat(*target);
  if (seen) {
    if (!overwrite) co_return fail(TK::Conflict);
    if (!is_regular(*seen)) co_return fail(TK::InvalidTargetType);
    if (!browser->posix_rename()) co_return fail(TK::UnsupportedOverwrite);
  } else if (!seen.error().is_status(kNoSuchFile)) {
    co_return fail(TK::RemoteIo);
  }
  auto open_job = [path = std::move(local_path)] { return open_source(path); };
  auto opened = co_await hooks.runtime->run_blocking(std::move(open_job));
  if (!opened) co_return fail(TK::LocalIo);
  if (!*opened) co_return util::err(opened->error());
  auto temp = sftp::join_remote(remote_dir, ".kavo-upload-" + util::Uuid::v4().to_string());
  if (!temp) co_return fail(TK::InvalidName);
  auto handle = co_await client.open(*temp, kUploadOpenFlags);
  if (!handle) co_return fail(TK::RemoteIo);

  UploadRun run{browser, *target, *temp, *handle, true, overwrite, std::move(**opened), std::move(hooks)};
  auto outcome = co_await copy_up(run);
  if (!outcome) {
    // Answers ignored: the error that ended the upload is the one to report.
    if (run.handle_open) (void)co_await client.close(run.handle);
    (void)co_await client.remove(run.temp);
  }
  co_return outcome;
}

net::awaitable<TransferResult<std::uint64_t>> download_file(std::shared_ptr<sftp::SftpBrowser> browser,
                                                            std::string remote_dir, std::string remote_name,
                                                            fs::path local_folder, bool overwrite, StepHooks hooks) {
  auto& client = browser->client();
  if (!is_valid_download_name(remote_name)) co_return fail(TK::InvalidName);
  auto remote_path = sftp::join_remote(remote_dir, remote_name);
  if (!remote_path) co_return fail(TK::InvalidName);
  auto source = co_await validate_download_source(browser, *remote_path, false);
  if (!source) co_return util::err(source.error());
  auto prepared = co_await prepare_download_directory(*hooks.runtime, local_folder, hooks.cancel);
  if (!prepared) co_return util::err(prepared.error());

  DownloadRun run(std::move(hooks));
  run.browser = browser;
  run.remote_path = *remote_path;
  run.remote_name = remote_name;
  run.local_folder = local_folder;
  run.overwrite = overwrite;
  // Every later local step names its files relative to this folder.
  run.folder = util::UniqueFd(::open(local_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run.folder) co_return fail(TK::LocalIo);
  struct stat st {};
  if (::fstatat(run.folder.get(), remote_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!overwrite) co_return fail(TK::Conflict);
    if (!S_ISREG(st.st_mode)) co_return fail(TK::InvalidTargetType);
  } else if (errno != ENOENT) {
    co_return fail(TK::LocalIo);
  }
  auto attrs = co_await client.lstat(*remote_path);
  if (!attrs || !is_regular(*attrs) || !attrs->size) co_return fail(TK::RemoteIo);
  const std::uint64_t total = *attrs->size;
  auto handle = co_await client.open(*remote_path, sftp::open_flag::kRead);
  if (!handle) co_return fail(TK::RemoteIo);
  run.handle = *handle;
  run.handle_open = true;

  auto outcome = co_await copy_down(run, total);
  if (outcome) co_return outcome;
  run.temp_fd.reset();
  if (run.handle_open) (void)co_await client.close(run.handle);
  if (!run.temp_created) co_return outcome;
  auto remove = [fd = run.folder.get(), temp = run.temp] {
    struct stat st {};
    if (::fstatat(fd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return true;
    return ::unlinkat(fd, temp.c_str(), 0) == 0;
  };
  auto removed = co_await run.hooks.runtime->run_blocking(std::move(remove));
  if (!removed || !*removed) co_return util::err(TransferError::residual((run.local_folder / run.temp).string()));
  co_return outcome;
}

}  // namespace ssh::transfer
