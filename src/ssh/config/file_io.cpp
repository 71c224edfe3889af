#include "ssh/config/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/random.hpp"

namespace ssh::config {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxNameAttempts = 1000;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

util::Err<ReplaceError> fail(ReplaceError::Step step, int e) { return util::err(ReplaceError{step, errno_text(e)}); }

// Owns the temporary file until it has been renamed over the target.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!persisted_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void persisted() { persisted_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool persisted_ = false;
};

}  // namespace

util::Result<void, ReplaceError> replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path dir = target.parent_path();
  if (target.relative_path().empty() || dir.empty()) return util::err(ReplaceError{ReplaceError::Step::kNoParent, {}});

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::err(ReplaceError{ReplaceError::Step::kCreateDir, ec.message()});

  int fd = -1;
  fs::path temp_path;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kMaxNameAttempts && fd < 0; ++attempt) {
    temp_path = dir / (".tmp" + util::random_alphanumeric(6));
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      last_error = errno;
      if (last_error != EEXIST && last_error != EINTR) break;
    }
  }
  if (fd < 0) return fail(ReplaceError::Step::kCreateTemp, last_error);
  TempFile file(fd, temp_path);

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.fd(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(ReplaceError::Step::kWrite, n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  while (::fsync(file.fd()) != 0) {
    if (errno != EINTR) return fail(ReplaceError::Step::kSync, errno);
  }
  if (::rename(file.path().c_str(), target.c_str()) != 0) return fail(ReplaceError::Step::kReplace, errno);
  file.persisted();
  return {};
}

util::Result<std::optional<std::string>> read_capped(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return util::err(errno_text(errno));
  }
  std::string out;
  std::string failure;
  char buf[64 * 1024];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno_text(errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!failure.empty()) return util::err(std::move(failure));
  return std::optional<std::string>(std::move(out));
}

}  // namespace ssh::config
