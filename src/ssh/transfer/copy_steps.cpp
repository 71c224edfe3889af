#include "ssh/transfer/copy_steps.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>

#include "ssh/local/transfer_local.hpp"
#include "ssh/sftp/flow_window.hpp"
#include "ssh/sftp/read_ahead.hpp"
#include "ssh/sftp/remote_path.hpp"
#include "ssh/transfer/local_commit.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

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
// A download's READs outstanding at most once they are large (8 MiB; 2 MiB before):
// on a fast link the server then always has requests to answer, even while this side
// pauses for a few milliseconds.
constexpr std::size_t kLargeReadsInFlight = 4 * kRequestsInFlight;
// A download's chunks read and not yet written, at most (16 MiB): the reads go on while
// a block is written, and stop when the disk falls that far behind.
constexpr std::size_t kReadAheadHeldChunks = kLargeReadsInFlight + 4 * kRequestsInFlight;
constexpr std::uint32_t kUploadOpenFlags =
    sftp::open_flag::kWrite | sftp::open_flag::kCreate | sftp::open_flag::kExclusive;

bool is_folder(const Attrs& a) { return a.is_directory_bit(); }
bool is_regular(const Attrs& a) { return a.permissions && (*a.permissions & sftp::kFileTypeMask) == sftp::kTypeFile; }

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// ---- shared ----

// The handle or the attributes a request sent earlier was answered with; none for a
// failure, a refusal or an answer of another kind.
std::optional<std::string> handle_from(const sftp::Answer<sftp::Reply>& answer) {
  if (!answer) return std::nullopt;
  auto handle = sftp::as_handle(*answer);
  if (!handle) return std::nullopt;
  return std::move(*handle);
}
std::optional<Attrs> attrs_from(const sftp::Answer<sftp::Reply>& answer) {
  if (!answer) return std::nullopt;
  auto attrs = sftp::as_attrs(*answer);
  if (!attrs) return std::nullopt;
  return *attrs;
}

// The paths from `path` up to "/" ("/" itself only with `with_root`), nearest first.
std::vector<std::string> chain_of(const std::string& path, bool with_root) {
  std::vector<std::string> levels;
  for (std::string at = path;; at = parent_of(at)) {
    if (at == "/") {
      if (with_root) levels.push_back(at);
      break;
    }
    levels.push_back(at);
  }
  return levels;
}

// LSTATs every level at once (one round trip, not one per level); judged by
// judge_chain as one at a time would be.
std::vector<sftp::InFlight> send_chain(sftp::SftpClient& client, const std::vector<std::string>& levels) {
  std::vector<sftp::InFlight> flights;
  flights.reserve(levels.size());
  for (const auto& level : levels) {
    sftp::Writer w;
    w.str(level);
    flights.push_back(client.send(sftp::fxp::kLstat, std::move(w.data())));
  }
  return flights;
}

// The answers of send_chain from the path up: the first level that fails decides. A
// level that is not a folder (the first one: not a regular file, unless
// `first_is_folder`) gives `wrong_type`. Answers the first level's attributes.
net::awaitable<TransferResult<Attrs>> judge_chain(sftp::SftpClient& client, std::vector<sftp::InFlight> flights,
                                                  bool first_is_folder, TK wrong_type) {
  Attrs first;
  std::optional<TransferError> failed;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    auto answer = co_await client.wait(std::move(flights[i]));
    if (failed) continue;  // every answer is still taken
    auto attrs = attrs_from(answer);
    if (!attrs) {
      failed = TK::RemoteIo;
      continue;
    }
    const bool ok = (i == 0 && !first_is_folder) ? is_regular(*attrs) : is_folder(*attrs);
    if (!ok) failed = wrong_type;
    if (i == 0) first = *attrs;
  }
  if (failed) co_return util::err(*failed);
  co_return first;
}

// ---- upload ----

// Files up to this size are read whole in the hand-off that opens them, into a buffer
// of their size; larger ones go through one reused block of kLocalBlockBytes.
constexpr std::uint64_t kWholeFileBytes = 256 * 1024;
// Bulk requests outstanding when a copy starts: the window doubles from there while the
// answers come back quickly (a few round trips to the full window on a fast link), and a
// slow link is not flooded before its first answers show how slow it is.
constexpr std::size_t kFirstWindow = 2;

struct LocalSource {
  util::UniqueFd fd;
  std::uint64_t size = 0;
  std::optional<timespec> modified;
  std::optional<std::vector<std::uint8_t>> whole;  // the file's bytes, when small
};

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// Up to `room` bytes from `offset` into `into`; fewer only at the end of the file.
std::optional<std::size_t> read_at(int fd, std::uint8_t* into, std::size_t room, std::uint64_t offset) {
  std::size_t have = 0;
  while (have < room) {
    const ssize_t n = ::pread(fd, into + have, room - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

// Checks the source and its folders, opens it, and reads a small one whole.
TransferResult<LocalSource> open_source(const fs::path& path) {
  auto valid = local::validate_upload_source(path, false);
  if (!valid) return util::err(valid.error());
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(TK::LocalIo);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(TK::LocalIo);
  LocalSource source{std::move(fd), static_cast<std::uint64_t>(st.st_size), st.st_mtim, std::nullopt};
  if (source.size <= kWholeFileBytes) {
    // One byte more than the size: a file that grew shows it here already.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(source.size) + 1);
    auto got = read_at(source.fd.get(), data.data(), data.size(), 0);
    if (!got) return fail(TK::LocalIo);
    data.resize(*got);
    source.whole = std::move(data);
  }
  return source;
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

// The source must not have changed while it was read.
TransferResult<> source_unchanged(const LocalSource& source, std::uint64_t read) {
  struct stat st {};
  if (::fstat(source.fd.get(), &st) != 0) return fail(TK::LocalIo);
  if (read != source.size || static_cast<std::uint64_t>(st.st_size) != read ||
      !same_time(source.modified, st.st_mtim)) {
    return fail(TK::SourceChanged);
  }
  return {};
}

// Publishes `temp` as `target` unless `target` exists. The target's LSTAT, the hard
// link and the removal of the temporary name go out together (the server keeps their
// order), one round trip: the link, which never replaces a file, decides; the LSTAT
// before it tells a conflict from another failure; after a failed link the removal is
// the clean-up it needs anyway.
net::awaitable<TransferResult<std::uint64_t>> link_up(sftp::SftpClient& client, const std::string& temp,
                                                      const std::string& target, std::uint64_t transferred) {
  sftp::Writer look;
  look.str(target);
  auto seeing = client.send(sftp::fxp::kLstat, std::move(look.data()));
  sftp::Writer link;
  link.str(sftp::kHardlink).str(temp).str(target);
  auto linking = client.send(sftp::fxp::kExtended, std::move(link.data()));
  sftp::Writer unlink;
  unlink.str(temp);
  auto removing = client.send(sftp::fxp::kRemove, std::move(unlink.data()));
  auto seen = co_await client.wait(std::move(seeing));
  auto linked = co_await client.wait(std::move(linking));
  auto removed = co_await client.wait(std::move(removing));
  const auto link_status = linked ? sftp::as_status(*linked) : sftp::Answer<>(util::err(linked.error()));
  if (link_status) {
    if (!removed || !sftp::as_status(*removed)) co_return fail(TK::UnknownFinalization);
    co_return transferred;
  }
  if (attrs_from(seen)) co_return fail(TK::Conflict);
  const auto seen_status = seen ? sftp::as_status(*seen) : sftp::Answer<>(util::err(seen.error()));
  if (seen_status || !seen_status.error().is_status(kNoSuchFile)) co_return fail(TK::RemoteIo);
  if (link_status.error().is_status(kOpUnsupported)) co_return fail(TK::UnsupportedCommit);
  // Absent before the link, and the link failed: someone else's file may have come.
  auto again = co_await client.lstat(target);
  if (!again && again.error().is_status(kNoSuchFile)) co_return fail(TK::RemoteIo);
  co_return fail(TK::UnknownFinalization);
}

net::awaitable<TransferResult<std::uint64_t>> copy_up(UploadRun& run) {
  auto& client = run.browser->client();
  sftp::FlowWindow window(kFirstWindow, kRequestsInFlight);
  std::deque<std::pair<sftp::InFlight, std::size_t>> flights;
  // The bytes to send: the whole file, or one block at a time through one buffer.
  std::unique_ptr<std::uint8_t[]> block;
  // One byte more than the size: the read that finds the end also shows a file grown.
  const std::size_t block_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(kLocalBlockBytes, run.source.size + 1));
  const std::uint8_t* data = nullptr;
  std::size_t data_len = 0, data_at = 0;
  const bool whole = run.source.whole.has_value();
  if (whole) {
    data = run.source.whole->data();
    data_len = run.source.whole->size();
  }
  std::uint64_t sent = 0, transferred = 0;
  bool local_end = false;
  std::optional<sftp::InFlight> closing;
  for (;;) {
    while (!local_end && flights.size() < window.size()) {
      if (data_at == data_len) {
        if (whole) {
          local_end = true;
          break;
        }
        if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
        if (!block) block = std::make_unique_for_overwrite<std::uint8_t[]>(block_bytes);
        auto job = [fd = run.source.fd.get(), into = block.get(), block_bytes, sent] {
          return read_at(fd, into, block_bytes, sent);
        };
        auto read = co_await run.hooks.runtime->run_blocking(std::move(job));
        if (!read || !*read) co_return fail(TK::LocalIo);
        data = block.get();
        data_len = **read;
        data_at = 0;
        if (data_len == 0) {
          local_end = true;
          break;
        }
      }
      // Browsing requests of the same session go first.
      if (client.bulk_hold_until() > std::chrono::steady_clock::now()) {
        if (!flights.empty()) break;
        co_await client.wait_bulk_turn();
        continue;
      }
      const std::size_t n = std::min<std::size_t>(kChunkBytes, data_len - data_at);
      flights.emplace_back(client.send_write(run.handle, sent, std::span<const std::uint8_t>(data + data_at, n)), n);
      sent += n;
      data_at += n;
    }
    if (local_end && !closing) {
      // Everything is read: the source must not have changed meanwhile. CLOSE goes out
      // behind the last WRITE (the server keeps the order on one handle).
      auto unchanged = source_unchanged(run.source, sent);
      if (!unchanged) co_return util::err(unchanged.error());
      sftp::Writer w;
      w.str(run.handle);
      closing = client.send(sftp::fxp::kClose, std::move(w.data()));
      run.handle_open = false;
    }
    if (flights.empty()) break;
    auto [flight, n] = std::move(flights.front());
    flights.pop_front();
    auto answer = co_await client.wait(std::move(flight));
    if (!answer || !sftp::as_status(*answer)) co_return fail(TK::RemoteIo);
    window.on_answer(answer->round_trip);
    transferred += n;
    run.hooks.progress(transferred, run.source.size);
    if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
  }
  if (transferred != run.source.size) co_return fail(TK::SourceChanged);
  auto closed = co_await client.wait(std::move(*closing));
  if (!closed || !sftp::as_status(*closed)) co_return fail(TK::RemoteIo);
  if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
  auto finalized = co_await run.hooks.finalize();
  if (!finalized) co_return util::err(finalized.error());

  // Commit: a hard link never replaces a file that appeared meanwhile; posix-rename
  // replaces the target in one step when overwriting was chosen.
  if (!run.overwrite) co_return co_await link_up(client, run.temp, run.target, transferred);
  auto seen = co_await client.lstat(run.target);
  if (seen) {
    if (!is_regular(*seen)) co_return fail(TK::InvalidTargetType);
    if (!run.browser->posix_rename()) co_return fail(TK::UnsupportedOverwrite);
    auto renamed = co_await client.posix_rename(run.temp, run.target);
    if (renamed) co_return transferred;
    if (renamed.error().is_status(kOpUnsupported)) co_return fail(TK::UnsupportedOverwrite);
    co_return fail(TK::UnknownFinalization);
  }
  if (!seen.error().is_status(kNoSuchFile)) co_return fail(TK::RemoteIo);
  // The target vanished: nothing to replace, the link publishes.
  co_return co_await link_up(client, run.temp, run.target, transferred);
}

// ---- download ----

// Remote files up to this size are read whole into memory and written, checked and
// published in one hand-off to the blocking pool. A target that exists is then found
// after the read rather than before it: at most this much read for nothing.
constexpr std::uint64_t kHeldDownloadBytes = 64 * 1024;
// A download's READs ask for up to this much each once the link proved fast, within
// the read limit the server states.
constexpr std::uint32_t kLargeReadBytes = 256 * 1024;

// The local folder of a download, made and opened (every later local step names its
// files relative to it), with the target looked at: it must be absent, or a regular
// file to overwrite.
struct PreparedFolder {
  TransferResult<> ready;
  util::UniqueFd folder;
  bool target_exists = false;
};
PreparedFolder prepare_folder(const fs::path& folder, const platform::Watch<bool>::Receiver& cancel,
                              const std::string& name, bool overwrite, bool first_write) {
  PreparedFolder out{local::ensure_download_directory(folder, cancel), {}};
  if (!out.ready) return out;
  out.folder = util::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.folder) {
    out.ready = fail(TK::LocalIo);
    return out;
  }
  if (first_write) remove_local_leftovers(out.folder.get());
  struct stat st {};
  if (::fstatat(out.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    out.target_exists = true;
    if (!overwrite) out.ready = fail(TK::Conflict);
    else if (!S_ISREG(st.st_mode)) out.ready = fail(TK::InvalidTargetType);
  } else if (errno != ENOENT) {
    out.ready = fail(TK::LocalIo);
  }
  return out;
}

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
  // A small file is held here whole and written in the hand-off that commits it; the
  // local folder is then prepared and opened in that hand-off too (`folder` stays
  // unset until then).
  bool held = false;
  std::vector<std::uint8_t> data;
  bool first_write = false;  // the batch's first write into the local folder
};

bool write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the chunks one after the other from `offset` on the blocking pool, reporting
// progress after each; the read-ahead goes on meanwhile. The block's write-back starts
// at once, so the fsync before the commit finds little left to write (a hint: its
// failure is the fsync's to report). With `last`, the file is also synced to disk in
// the same hand-off. The chunks go back to the read-ahead afterwards, to take the next
// answers.
net::awaitable<TransferResult<>> write_chunks(DownloadRun& run, sftp::ReadAhead& stream,
                                              std::vector<sftp::ReadAhead::Chunk> chunks, std::uint64_t& written,
                                              std::uint64_t total, bool last) {
  struct Wrote {
    std::optional<std::uint64_t> bytes;
    bool synced = false;
    std::vector<sftp::ReadAhead::Chunk> chunks;
  };
  auto job = [fd = run.temp_fd.get(), chunks = std::move(chunks), at = written, total, last,
              progress = run.hooks.progress]() mutable {
    Wrote out;
    std::uint64_t offset = at;
    for (const auto& chunk : chunks) {
      if (!write_all_at(fd, chunk.data, offset)) return out;
      offset += chunk.data.size();
      if (!chunk.data.empty()) progress(offset, total);
    }
    if (last) {
      out.synced = ::fsync(fd) == 0;
    } else {
#ifdef __linux__
      (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(offset - at), SYNC_FILE_RANGE_WRITE);
#endif
    }
    out.bytes = offset - at;
    out.chunks = std::move(chunks);
    return out;
  };
  auto wrote = co_await run.hooks.runtime->run_blocking(std::move(job));
  if (!wrote || !wrote->bytes) co_return fail(TK::LocalIo);
  if (last && !wrote->synced) co_return fail(TK::LocalIo);
  stream.give_back(std::move(wrote->chunks));
  written += *wrote->bytes;
  co_return TransferResult<>{};
}

// Flushes a download's file to disk in the background while the download goes on, one
// flush at a time, once every kFlushEveryBytes written. The fsync before the commit
// then finds only the tail to flush: on a virtual disk the flush of the disk's cache
// costs about as much as the data written since the last one (some 100-200 ms for
// 256 MiB at the end, against 20 ms for 32 MiB beside the download).
//
// A flush works on a duplicate of the file's descriptor, its own to close, so it may
// outlive a download that fails meanwhile. The duplicate shares the open file with
// the download's descriptor, and a write error is reported to one of them only: the
// download waits for the flush under way (`settle`) and takes its failure as its own.
// Used on the download's executor only.
class BackgroundFlush {
 public:
  static constexpr std::uint64_t kFlushEveryBytes = 32u << 20;

  // Starts a flush of `fd` once `written` bytes are on their way to the disk, unless
  // one is under way.
  void after_write(platform::Runtime& runtime, const net::any_io_executor& ex, int fd, std::uint64_t written) {
    if (state_->busy || written < next_at_) return;
    util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return;  // no flush ahead: the fsync at the end does it all
    next_at_ = written + kFlushEveryBytes;
    state_->busy = true;
    // Arguments are lvalues: g++ 12 destroys a moved-in temporary argument of a
    // coroutine call twice.
    auto own_fd = std::make_shared<util::UniqueFd>(std::move(copy));
    net::co_spawn(ex, flush(runtime, state_, own_fd), net::detached);
  }

  // Waits for the flush under way; false when a flush failed.
  net::awaitable<bool> settle() {
    auto done = state_->done.second;
    // A plain pointer in the predicate: g++ 12 destroys a temporary argument of a
    // co_await call twice, which a captured shared_ptr does not survive. The state
    // outlives the wait (this object holds it).
    State* state = state_.get();
    auto idle = [state](bool) { return !state->busy; };
    (void)co_await done.wait_for(idle);
    co_return !state_->failed;
  }

 private:
  struct State {
    bool busy = false;
    bool failed = false;
    // Rings when a flush ended.
    std::pair<platform::Watch<bool>::Sender, platform::Watch<bool>::Receiver> done = platform::Watch<bool>::make(false);
  };

  static net::awaitable<void> flush(platform::Runtime& runtime, std::shared_ptr<State> state,
                                    std::shared_ptr<util::UniqueFd> fd) {
    auto synced = co_await runtime.run_blocking([fd] { return ::fdatasync(fd->get()) == 0; });
    if (!synced || !*synced) state->failed = true;
    state->busy = false;
    state->done.first.send(true);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::uint64_t next_at_ = kFlushEveryBytes;
};

// The same folder is still at the folder's path (nobody moved another one in).
bool folder_unchanged(int folder_fd, const fs::path& path) {
  struct stat held {}, now {};
  if (::fstat(folder_fd, &held) != 0 || ::lstat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// The folder prepared, the target looked at (it must be absent, or a regular file to
// overwrite), the file written whole into a new temporary file, synced and published:
// the local half of a held download in one hand-off. A temporary file that cannot be
// removed after a failure is "residual_temp".
TransferResult<> write_and_commit_held(const fs::path& folder, const platform::Watch<bool>::Receiver& cancel,
                                       const std::string& temp, const std::string& name,
                                       std::span<const std::uint8_t> data, bool overwrite, bool first_write) {
  auto prepared = prepare_folder(folder, cancel, name, overwrite, first_write);
  if (!prepared.ready) return prepared.ready;
  const int dir = prepared.folder.get();
  util::UniqueFd file(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return fail(TK::LocalIo);
  TransferResult<> done = fail(TK::LocalIo);
  if (write_all_at(file.get(), data, 0) && ::fsync(file.get()) == 0 && file.close()) {
    done = overwrite && prepared.target_exists ? finalize_download_with_overwrite(dir, temp, name)
                                               : finalize_download_without_overwrite(dir, temp, name);
  }
  if (done) return done;
  file.reset();
  struct stat st {};
  if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return done;
  if (::unlinkat(dir, temp.c_str(), 0) != 0) return util::err(TransferError::residual((folder / temp).string()));
  return done;
}

net::awaitable<TransferResult<std::uint64_t>> copy_down(DownloadRun& run, std::uint64_t total) {
  auto& client = run.browser->client();
  run.temp = ".kavo-download-" + util::Uuid::v4().to_string();
  if (!run.held) {
    run.temp_fd = util::UniqueFd(::openat(run.folder.get(), run.temp.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!run.temp_fd) co_return fail(TK::LocalIo);
    run.temp_created = true;
  } else {
    run.data.reserve(static_cast<std::size_t>(total));
  }

  // The reads run ahead in the session's task, which sends the next READ for every
  // answer; this task takes the data in batches and writes them. Each chunk is judged
  // as its answers would be, in file order.
  sftp::ReadAheadLimits limits;
  limits.chunk = kChunkBytes;
  if (!run.held) limits.large_chunk = kLargeReadBytes;
  limits.in_flight = kRequestsInFlight;
  limits.large_in_flight = kLargeReadsInFlight;
  // A held file is asked for whole at once: one round trip.
  limits.first_window = run.held ? kRequestsInFlight : kFirstWindow;
  limits.held_chunks = kReadAheadHeldChunks;
  limits.batch_bytes = kLocalBlockBytes;
  auto stream = sftp::ReadAhead::start(run.browser->shared_client(), run.handle, total, limits);
  struct StopReads {
    std::shared_ptr<sftp::ReadAhead> stream;
    ~StopReads() { stream->stop(); }
  } stop_reads{stream};
  // FSTAT and CLOSE go out behind the last READ (the server keeps the order on one
  // handle): a file whose reads all fit in the first window takes one round trip.
  std::optional<sftp::InFlight> sizing, closing;
  auto send_end = [&] {
    if (sizing || !stream->requested_all()) return;
    sftp::Writer a;
    a.str(run.handle);
    sizing = client.send(sftp::fxp::kFstat, std::move(a.data()));
    sftp::Writer b;
    b.str(run.handle);
    closing = client.send(sftp::fxp::kClose, std::move(b.data()));
    run.handle_open = false;
  };
  send_end();
  std::uint64_t received = 0, written = 0;
  bool end = false;
  BackgroundFlush flush;
  const auto ex = co_await net::this_coro::executor;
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
    send_end();
    if (end && received != total) co_return fail(TK::SourceChanged);
    if (run.held) {
      for (const auto& chunk : next->chunks) run.data.insert(run.data.end(), chunk.data.begin(), chunk.data.end());
      stream->give_back(std::move(next->chunks));
      continue;
    }
    auto wrote = co_await write_chunks(run, *stream, std::move(next->chunks), written, total, end);
    if (!wrote) co_return util::err(wrote.error());
    if (!end) flush.after_write(*run.hooks.runtime, ex, run.temp_fd.get(), written);
  }
  const bool flushed = co_await flush.settle();
  if (!flushed) co_return fail(TK::LocalIo);
  stream->stop();
  send_end();
  if (!sizing) {
    // Reached only when the file ended before the size seen at the start.
    co_return fail(TK::SourceChanged);
  }
  auto attrs_reply = co_await client.wait(std::move(*sizing));
  auto closed = co_await client.wait(std::move(*closing));
  auto attrs = attrs_from(attrs_reply);
  if (!attrs) co_return fail(TK::RemoteIo);
  if (attrs->size != std::optional<std::uint64_t>(total)) co_return fail(TK::SourceChanged);
  if (!closed || !sftp::as_status(*closed)) co_return fail(TK::RemoteIo);
  if (!run.held && !run.temp_fd.close()) co_return fail(TK::LocalIo);

  if (run.hooks.cancel.get()) co_return fail(TK::Cancelled);
  auto finalized = co_await run.hooks.finalize();
  if (!finalized) co_return util::err(finalized.error());

  // Re-check both sides: the session or window may have been closed (the cancel
  // signal), or a folder on either path swapped for a link.
  auto source = co_await validate_download_source(run.browser, run.remote_path, false);
  if (!source) co_return util::err(source.error());
  if (run.held) {
    // A small file's flush to disk takes longer than its whole exchange with the
    // server: the next file's requests go out while it runs.
    if (run.hooks.remote_done) run.hooks.remote_done();
    auto write = [&run, total]() -> TransferResult<> {
      auto done = write_and_commit_held(run.local_folder, run.hooks.cancel, run.temp, run.remote_name, run.data,
                                        run.overwrite, run.first_write);
      if (done) run.hooks.progress(total, total);
      return done;
    };
    auto committed = co_await run.hooks.runtime->run_blocking(std::move(write));
    if (!committed) co_return fail(TK::LocalIo);
    if (!*committed) co_return util::err(committed->error());
    co_return total;
  }
  // The local re-check and the commit in one hand-off.
  auto commit = [fd = run.folder.get(), folder = run.local_folder, cancel = run.hooks.cancel, temp = run.temp,
                 name = run.remote_name, overwrite = run.overwrite]() -> TransferResult<> {
    auto ready = local::ensure_download_directory(folder, cancel);
    if (!ready) return ready;
    if (!folder_unchanged(fd, folder)) return fail(TK::InvalidLocalDirectoryTarget);
    struct stat st {};
    const bool target_exists = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return overwrite && target_exists ? finalize_download_with_overwrite(fd, temp, name)
                                      : finalize_download_without_overwrite(fd, temp, name);
  };
  auto committed = co_await run.hooks.runtime->run_blocking(std::move(commit));
  if (!committed) co_return fail(TK::LocalIo);
  if (!*committed) co_return util::err(committed->error());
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
  auto& client = browser->client();
  auto judged = co_await judge_chain(client, send_chain(client, chain_of(*normal, true)), is_directory,
                                     TK::UnsupportedRemoteType);
  if (!judged) co_return util::err(judged.error());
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
      std::uint32_t left_out = 0;
      for (bool done = false; !done && !failed;) {
        auto batch = co_await client.readdir(*handle);
        if (!batch) {
          if (!batch.error().is_status(kEof)) failed = TK::RemoteIo;
          break;
        }
        for (const auto& entry : *batch) {
          if (entry.name == "." || entry.name == "..") continue;
          // As in the listing: a name that is not UTF-8 cannot be named locally or
          // shown; the entry is left out, and the folder's task says how many were.
          if (!util::is_valid_utf8(entry.name)) {
            ++left_out;
            continue;
          }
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
      job.names_left_out = left_out;
    } else if (!is_regular(*attrs)) {
      co_return fail(TK::UnsupportedRemoteType);
    }
    jobs.push_back(std::move(job));
  }
  co_return jobs;
}

net::awaitable<TransferResult<>> ensure_upload_directory(std::shared_ptr<sftp::SftpBrowser> browser,
                                                         std::string path, platform::Watch<bool>::Receiver cancel,
                                                         std::shared_ptr<BatchFolders> folders,
                                                         std::shared_ptr<UploadTemps> temps) {
  auto normal = sftp::normalize_remote_path(path);
  if (!normal) co_return fail(TK::InvalidName);
  if (cancel.get()) co_return fail(TK::Cancelled);
  if (temps && (!folders || folders->first_write_into("remote:" + *normal))) {
    auto ex = co_await net::this_coro::executor;
    auto sweep = [](std::shared_ptr<sftp::SftpBrowser> b, std::shared_ptr<UploadTemps> t,
                    std::string folder) -> net::awaitable<void> {
      if (co_await sweep_upload_leftovers(b, t, folder)) t->cleared(b->connection(), folder);
    };
    net::co_spawn(ex, sweep(browser, temps, *normal), net::detached);
  }
  if (*normal == "/" || (folders && folders->contains(*normal))) co_return TransferResult<>{};
  auto& client = browser->client();
  // Folders that are all there already need one round trip and no lock.
  {
    auto present = co_await judge_chain(client, send_chain(client, chain_of(*normal, false)), true,
                                        TK::InvalidDirectoryTarget);
    if (present) {
      if (folders) folders->add(*normal);
      co_return TransferResult<>{};
    }
  }
  auto walk = co_await browser->directory_creation.lock();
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
  if (folders) folders->add(*normal);
  co_return TransferResult<>{};
}

net::awaitable<TransferResult<std::uint64_t>> upload_file(std::shared_ptr<sftp::SftpBrowser> browser,
                                                          std::string remote_dir, std::string remote_name,
                                                          fs::path local_path, bool overwrite, StepHooks hooks) {
  auto& client = browser->client();
  auto target = sftp::join_remote(remote_dir, remote_name);
  if (!target) co_return fail(TK::InvalidName);
  const std::string temp_name = std::string(kUploadTempPrefix) + util::Uuid::v4().to_string();
  auto temp = sftp::join_remote(remote_dir, temp_name);
  if (!temp) co_return fail(TK::InvalidName);
  auto folder = sftp::normalize_remote_path(remote_dir);
  if (!folder) co_return fail(TK::InvalidName);
  // One hand-off checks, opens and (when small) reads the source.
  auto open_job = [path = std::move(local_path)] { return open_source(path); };
  auto opened = co_await hooks.runtime->run_blocking(std::move(open_job));
  if (!opened) co_return fail(TK::LocalIo);
  if (!*opened) co_return util::err(opened->error());

  // From its creation until its removal or commit the temporary name is held, so that
  // no sweep of this process takes it for a leftover.
  struct Held {
    std::shared_ptr<UploadTemps> temps;
    std::string name;
    ~Held() {
      if (temps) temps->release(name);
    }
  } held{hooks.temps, temp_name};
  if (held.temps) held.temps->hold(temp_name);
  // A temporary file that may still be there after the upload ended: the next session
  // of the connection looks for it.
  auto maybe_left = [&](const sftp::Answer<>& removed) {
    if (!removed && !removed.error().is_status(kNoSuchFile) && held.temps) {
      held.temps->left_behind(browser->connection(), *folder);
    }
  };

  // One round trip: the folder chain (still folders, none a link), the target, and
  // the temporary file's creation, which is undone when the others refuse.
  auto chain = send_chain(client, chain_of(*folder, false));
  sftp::Writer look;
  look.str(*target);
  auto seeing = client.send(sftp::fxp::kLstat, std::move(look.data()));
  sftp::Writer create;
  create.str(*temp).u32(kUploadOpenFlags).attrs(Attrs{});
  auto creating = client.send(sftp::fxp::kOpen, std::move(create.data()));
  auto folders_ok = co_await judge_chain(client, std::move(chain), true, TK::InvalidDirectoryTarget);
  auto seen_reply = co_await client.wait(std::move(seeing));
  auto created = co_await client.wait(std::move(creating));
  auto handle = handle_from(created);
  std::optional<TransferError> refused;
  if (!folders_ok) {
    refused = folders_ok.error();
  } else if (seen_reply && seen_reply->type == sftp::fxp::kAttrs) {
    auto seen = attrs_from(seen_reply);
    if (!seen) {
      refused = TK::RemoteIo;
    } else if (!overwrite) {
      refused = TK::Conflict;
    } else if (!is_regular(*seen)) {
      refused = TK::InvalidTargetType;
    } else if (!browser->posix_rename()) {
      refused = TK::UnsupportedOverwrite;
    }
  } else {
    const auto status = seen_reply ? sftp::as_status(*seen_reply) : sftp::Answer<>(util::err(seen_reply.error()));
    if (status || !status.error().is_status(kNoSuchFile)) refused = TK::RemoteIo;
  }
  if (!refused && !handle) refused = TK::RemoteIo;
  if (refused) {
    // Answers ignored: the refusal is what to report.
    if (handle) {
      (void)co_await client.close(*handle);
      auto removed = co_await client.remove(*temp);
      maybe_left(removed);
    } else if (!created && held.temps) {
      // The OPEN's answer was lost with the link: the file may have been made.
      held.temps->left_behind(browser->connection(), *folder);
    }
    co_return util::err(*refused);
  }

  UploadRun run{browser, *target, *temp, *handle, true, overwrite, std::move(**opened), std::move(hooks)};
  auto outcome = co_await copy_up(run);
  if (!outcome) {
    // Answers ignored: the error that ended the upload is the one to report.
    if (run.handle_open) (void)co_await client.close(run.handle);
    auto removed = co_await client.remove(run.temp);
    maybe_left(removed);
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
  auto normal = sftp::normalize_remote_path(*remote_path);
  if (!normal) co_return fail(TK::InvalidName);

  // One round trip: the source and its folders (no link on the way; the size comes
  // with it), and the OPEN, closed again when the checks refuse.
  auto chain = send_chain(client, chain_of(*normal, true));
  sftp::Writer open;
  open.str(*remote_path).u32(sftp::open_flag::kRead).attrs(Attrs{});
  auto opening = client.send(sftp::fxp::kOpen, std::move(open.data()));
  auto source = co_await judge_chain(client, std::move(chain), false, TK::UnsupportedRemoteType);
  auto opened = co_await client.wait(std::move(opening));
  auto handle = handle_from(opened);
  std::optional<TransferError> refused;
  if (!source) {
    refused = source.error();
  } else if (!source->size || !handle) {
    refused = TK::RemoteIo;
  }
  const bool first_write = !refused && hooks.folders &&
                           hooks.folders->first_write_into("local:" + local_folder.lexically_normal().string());
  // A small file's local folder is prepared when it is written; a larger one's now,
  // before any data is read.
  const bool held = !refused && *source->size <= kHeldDownloadBytes;
  std::optional<util::UniqueFd> folder;
  if (!refused && !held) {
    auto prepare = [path = local_folder, cancel = hooks.cancel, name = remote_name, overwrite, first_write]() {
      return prepare_folder(path, cancel, name, overwrite, first_write);
    };
    auto prepared = co_await hooks.runtime->run_blocking(std::move(prepare));
    if (!prepared) {
      refused = TK::LocalIo;
    } else if (!prepared->ready) {
      refused = prepared->ready.error();
    } else {
      folder = std::move(prepared->folder);
    }
  }
  if (refused) {
    if (handle) (void)co_await client.close(*handle);
    co_return util::err(*refused);
  }
  const std::uint64_t total = *source->size;

  DownloadRun run(std::move(hooks));
  run.browser = browser;
  run.remote_path = *remote_path;
  run.remote_name = remote_name;
  run.local_folder = local_folder;
  run.overwrite = overwrite;
  if (folder) run.folder = std::move(*folder);
  run.held = held;
  run.first_write = first_write;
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
