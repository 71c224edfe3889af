#include "commands/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/random.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTempSuffixLength = 6;
// 62^6 names make a clash rare; the bound only stops a directory that answers EEXIST
// for every name from spinning forever.
constexpr int kMaxNameAttempts = 1000;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The temporary file until it has been renamed: closes its descriptor and removes it
// from the directory unless `persisted()` was called.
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

  // Reports the close error, which some file systems only give here.
  util::Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      return util::err("failed to close temporary file " + path_.string() + ": " + errno_text(errno));
    }
    return {};
  }
  void persisted() { persisted_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool persisted_ = false;
};

util::Result<int> create_exclusive(const fs::path& dir, fs::path& out_path) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path candidate = dir / (".tmp" + util::random_alphanumeric(kTempSuffixLength));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out_path = std::move(candidate);
      return fd;
    }
    last_error = errno;
    if (last_error != EEXIST && last_error != EINTR) break;
  }
  std::string shown = dir.empty() ? std::string(".") : dir.string();
  return util::err("failed to create temporary file in " + shown + ": " + errno_text(last_error));
}

util::Status write_all(const TempFile& file, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err("failed to write temporary file " + file.path().string() + ": " + errno_text(errno));
    }
    if (n == 0) {
      return util::err("failed to write temporary file " + file.path().string() + ": failed to write whole buffer");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

util::Status flush_to_device(const TempFile& file) {
  // On Linux fsync already asks the device to flush its cache (the full flush other
  // systems need a separate file control for).
  while (::fsync(file.fd()) != 0) {
    if (errno == EINTR) continue;
    return util::err("failed to flush temporary file " + file.path().string() + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace

util::Status atomic_write(const fs::path& target, std::string_view bytes) {
  // The root and the empty path have no last component to replace. A bare name's
  // parent is the empty path, which the system reads as the current directory.
  if (target.relative_path().empty()) return util::err("missing parent directory");
  const fs::path dir = target.parent_path();

  fs::path temp_path;
  auto fd = create_exclusive(dir, temp_path);
  if (!fd) return util::err(std::move(fd).error());
  TempFile file(*fd, std::move(temp_path));

  if (auto st = write_all(file, bytes); !st) return st;
  if (auto st = flush_to_device(file); !st) return st;
  if (auto st = file.close(); !st) return st;
  if (::rename(file.path().c_str(), target.c_str()) != 0) {
    return util::err("failed to persist temporary file: " + errno_text(errno));
  }
  file.persisted();
  return {};
}

}  // namespace commands
