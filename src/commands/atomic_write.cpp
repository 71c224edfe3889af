#include "commands/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "util/errno_text.hpp"
#include "util/random.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

// A name no user picks for a file of their own, so that the sweep below can never take
// one: ".kavo-tmp-" and twelve random letters or digits. Older versions named theirs
// ".tmp" and six letters or digits, a shape users' own files have too; those are left
// alone.
constexpr std::string_view kTempPrefix = ".kavo-tmp-";
constexpr std::size_t kTempSuffixLength = 12;
// 62^12 names make a clash rare; the bound only stops a directory that answers EEXIST
// for every name from spinning forever.
constexpr int kMaxNameAttempts = 1000;

using Step = ReplaceFailure::Step;

util::Err<ReplaceFailure> failed(Step step, int error, fs::path place) {
  return util::err(ReplaceFailure{step, error, std::move(place)});
}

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

  // Some file systems report a write error only when the file is closed.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
  }
  void persisted() { persisted_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool persisted_ = false;
};

util::Result<int, ReplaceFailure> create_exclusive(const fs::path& dir, fs::path& out_path) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path candidate = dir / (std::string(kTempPrefix) + util::random_alphanumeric(kTempSuffixLength));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out_path = std::move(candidate);
      return fd;
    }
    last_error = errno;
    if (last_error != EEXIST && last_error != EINTR) break;
  }
  return failed(Step::kCreateTemp, last_error, dir);
}

// 0, or the errno of the failed write (0 too for a write that wrote nothing: then
// `wrote_nothing` is set).
int write_all(const TempFile& file, std::string_view bytes, bool& wrote_nothing) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(file.fd(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) {
      wrote_nothing = true;
      return 0;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

util::Result<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view bytes,
                                                const ReplaceOptions& options) {
  // The root and the empty path have no last component to replace. A bare name's
  // parent is the empty path, which the system reads as the current directory.
  if (target.relative_path().empty()) return failed(Step::kNoParent, 0, {});
  fs::path temp_path;
  auto fd = create_exclusive(target.parent_path(), temp_path);
  if (!fd) return util::err(std::move(fd).error());
  TempFile file(*fd, std::move(temp_path));

  bool wrote_nothing = false;
  if (const int e = write_all(file, bytes, wrote_nothing); e != 0 || wrote_nothing) {
    return failed(Step::kWrite, e, file.path());
  }
  // On Linux fsync already asks the device to flush its cache (the full flush other
  // systems need a separate file control for).
  while (::fsync(file.fd()) != 0) {
    if (errno != EINTR) return failed(Step::kSync, errno, file.path());
  }
  if (options.mode != 0600 && ::fchmod(file.fd(), options.mode) != 0) return failed(Step::kMode, errno, file.path());
  if (const int e = file.close(); e != 0) return failed(Step::kClose, e, file.path());
  if (::rename(file.path().c_str(), target.c_str()) != 0) return failed(Step::kReplace, errno, file.path());
  file.persisted();
  if (options.sync_directory) {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return {};
}

util::Status atomic_write(const fs::path& target, std::string_view bytes) {
  auto replaced = replace_file(target, bytes);
  if (replaced) return {};
  return util::err(replace_failure_text(replaced.error()));
}

std::string replace_failure_text(const ReplaceFailure& f) {
  const std::string reason = f.error != 0 ? util::errno_text(f.error) : "failed to write whole buffer";
  switch (f.step) {
    case Step::kNoParent:
      return "missing parent directory";
    case Step::kCreateTemp:
      return "failed to create temporary file in " + (f.place.empty() ? std::string(".") : f.place.string()) + ": " +
             reason;
    case Step::kWrite:
      return "failed to write temporary file " + f.place.string() + ": " + reason;
    case Step::kSync:
      return "failed to flush temporary file " + f.place.string() + ": " + reason;
    case Step::kMode:
      return "failed to set the mode of temporary file " + f.place.string() + ": " + reason;
    case Step::kClose:
      return "failed to close temporary file " + f.place.string() + ": " + reason;
    case Step::kReplace:
      return "failed to persist temporary file: " + reason;
  }
  return reason;
}

namespace {

// The process umask, read without changing it (umask(2) would, for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

}  // namespace

util::Status write_user_document(const fs::path& path, std::string_view body) {
  ReplaceOptions options;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return util::err(not_regular_file_text(path));
  options.mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
  auto written = replace_file(path, body, options);
  if (!written) return util::err(replace_failure_text(written.error()));
  return {};
}

std::string not_regular_file_text(const fs::path& path) {
  return std::string(kNotRegularFileText) + "：" + path.string();
}

util::Result<util::UniqueFd, OpenFailure> open_regular_for_reading(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return util::err(OpenFailure{errno, false});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::err(OpenFailure{errno, false});
  if (!S_ISREG(st.st_mode)) return util::err(OpenFailure{0, true});
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void remove_stale_temp_files(const fs::path& folder) {
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() != kTempPrefix.size() + kTempSuffixLength || !name.starts_with(kTempPrefix)) continue;
    const bool ours = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!ours) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (time_ec || now - written < std::chrono::hours(24)) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace commands
