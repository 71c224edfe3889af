/*
 * Keeps one running instance per data folder. try_acquire takes a non-blocking exclusive flock.
 * The winner starts a HandOverListener, whose thread reads one line from each Unix-socket client,
 * passes it to on_request and answers "ok\n". A losing process calls hand_over, which sends its
 * line to the same path and waits for that answer. Both sides find the path through
 * hand_over_socket, so they must use the same data_dir, and the listener must start only once the
 * lock is held, since it removes any socket file already there.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/errno_text.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "kavo-velto.lock";
constexpr std::string_view kSocketName = "kavo-velto.sock";
constexpr std::string_view kAcknowledgement = "ok\n";
constexpr std::size_t kMaxRequestBytes = 256;
constexpr auto kHandOverDeadline = std::chrono::seconds(5);
// How long serve() waits for one client's line before dropping that client and accepting the next.
constexpr int kClientReadMs = 2000;

util::Err<std::string> errno_err(std::string_view what, const fs::path& path, int error) {
  return util::err(std::string(what) + " " + path.string() + ": " + util::errno_text(error));
}

std::optional<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path whose length equals its size is already
  // too long and yields nullopt.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// FNV-1a: a stable short name for a long folder path.
std::string path_digest(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3u;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Milliseconds left until `deadline`, at least 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives 0, which makes poll return at once instead of waiting without
  // limit as a negative timeout would.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone away give an error here instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line (without its line feed) read within `timeout_ms`; nullopt when none came.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  char buf[64];
  // Reading stops once more than kMaxRequestBytes arrive without a line feed, so the buffer stays
  // under that plus one 64-byte read; bytes after the first line feed are discarded.
  while (line.size() <= kMaxRequestBytes) {
    if (!wait_readable(fd, remaining_ms(deadline))) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const fs::path& data_dir) {
  const fs::path path = data_dir / kLockName;
  // The file is created if absent and never removed; the flock belongs to this descriptor, so the
  // claim lasts as long as the InstanceLock owning it.
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return errno_err("open", path, errno);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK means another process holds the lock: an empty optional, not an error.
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return errno_err("lock", path, errno);
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

fs::path hand_over_socket(const fs::path& data_dir) {
  fs::path in_folder = data_dir / kSocketName;
  if (address_of(in_folder)) return in_folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    // The digest makes the name depend only on the folder path, so every start for one folder
    // computes the same socket.
    return fs::path(runtime) / ("kavo-velto-" + path_digest(data_dir.string()) + ".sock");
  }
  return in_folder;  // too long: no instance can listen there, and a second start is refused
}

util::Status hand_over(const fs::path& data_dir, std::string_view request) {
  const fs::path path = hand_over_socket(data_dir);
  auto address = address_of(path);
  if (!address) return util::err("socket path too long: " + path.string());
  const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  int last_error = 0;
  do {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno_err("socket", path, errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (!write_all(fd.get(), std::string(request) + "\n")) return errno_err("send to", path, errno);
      auto answer = read_line(fd.get(), remaining_ms(deadline));
      // Any other reply, or none before the deadline, counts as a failure even though the request
      // was delivered.
      if (answer && *answer + "\n" == kAcknowledgement) return {};
      return util::err("the running instance did not answer on " + path.string());
    }
    // Kept for the final error text; retries every 50 ms happen only for ENOENT, ECONNREFUSED and
    // EINTR, until the shared five-second deadline.
    last_error = errno;
    // The running instance may not listen yet: it takes the lock first.
    if (last_error != ENOENT && last_error != ECONNREFUSED && last_error != EINTR) break;
    ::usleep(50 * 1000);
  } while (remaining_ms(deadline) > 0);
  return errno_err("connect", path, last_error);
}

util::Result<std::unique_ptr<HandOverListener>> HandOverListener::start(const fs::path& data_dir,
                                                                        OnRequest on_request) {
  const fs::path path = hand_over_socket(data_dir);
  auto address = address_of(path);
  if (!address) return util::err("socket path too long: " + path.string());
  // Left by an instance that ended without removing it; the caller holds the lock.
  ::unlink(path.c_str());
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_err("socket", path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return errno_err("bind", path, errno);
  }
  // Only this user may hand requests over (connecting takes write permission). Not
  // through umask, which is the whole process's.
  if (::chmod(path.c_str(), 0600) != 0) return errno_err("chmod", path, errno);
  if (::listen(fd.get(), 8) != 0) return errno_err("listen", path, errno);
  return std::unique_ptr<HandOverListener>(new HandOverListener(std::move(fd), path, std::move(on_request)));
}

HandOverListener::HandOverListener(util::UniqueFd listening, fs::path path, OnRequest on_request)
    : listening_(std::move(listening)), path_(std::move(path)), on_request_(std::move(on_request)) {
  // The pipe lets the destructor interrupt serve(), which otherwise blocks in poll without a
  // timeout.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    wake_read_ = util::UniqueFd(pipe_fds[0]);
    wake_write_ = util::UniqueFd(pipe_fds[1]);
  }
  thread_ = std::thread([this] { serve(); });
}

HandOverListener::~HandOverListener() {
  // The byte wakes poll in serve() so the thread exits and the join can finish; the socket file is
  // removed only after the thread is gone.
  if (wake_write_) {
    char stop = 1;
    (void)!::write(wake_write_.get(), &stop, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void HandOverListener::serve() {
  while (true) {
    pollfd fds[2] = {{listening_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int rc = ::poll(fds, wake_read_ ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Any event on the wake pipe, including its write end closing, stops serving.
    if (rc < 0 || (fds[1].revents != 0)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    util::UniqueFd client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    // Only a process of this user could connect (the socket is 0600).
    if (auto request = read_line(client.get(), kClientReadMs)) {
      // The acknowledgement follows only after on_request_ returns, so a slow callback delays the
      // waiting hand_over and every later client.
      on_request_(*request);
      (void)write_all(client.get(), kAcknowledgement);
    }
  }
}

}  // namespace platform
