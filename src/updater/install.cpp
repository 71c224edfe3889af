#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string errno_text(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close of a written file can report a late write error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

util::Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(errno_text("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Status write_temp_and_rename(const fs::path& target, std::string_view contents) {
  const fs::path folder = target.parent_path();
  std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return util::err(not_writable_text(folder));
    return util::err(errno_text("create a file in", folder, errno));
  }
  const fs::path temp = pattern;
  auto fail = [&](std::string text) {
    ::unlink(temp.c_str());
    return util::err(std::move(text));
  };
  if (auto written = write_all(fd.get(), contents, temp); !written) return fail(std::move(written).error());
  if (::fsync(fd.get()) != 0) return fail(errno_text("fsync", temp, errno));
  if (::fchmod(fd.get(), 0755) != 0) return fail(errno_text("chmod", temp, errno));
  if (fd.close() != 0) return fail(errno_text("close", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_text("rename over", target, errno));
  // Make the rename itself durable; a failure here no longer undoes the update.
  if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// Descriptors this process holds without close-on-exec (the database, sockets, the web
// views' pipes) would otherwise stay open in the new program, which knows nothing of
// them: a socket would never close and a database lock would outlive its owner.
void close_on_exec_above_stderr() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: mark them one by one.
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) fds.push_back(std::stoi(name));
  }
  for (int fd : fds) {
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

}  // namespace

std::string not_writable_text(const fs::path& folder) {
  return "cannot install the update: the folder " + folder.string() +
         " is not writable by this user; install the new version with the system's package manager";
}

util::Result<fs::path> running_executable() {
  std::error_code ec;
  std::string path = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return util::err("read /proc/self/exe: " + ec.message());
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return fs::path(path);
}

util::Status replace_executable(const fs::path& target, std::string_view contents) {
  std::error_code ec;
  const fs::path real = fs::canonical(target, ec);
  if (ec) return util::err("cannot install the update: " + target.string() + ": " + ec.message());
  const fs::path folder = real.parent_path();
  // access() answers for the real user, which is who runs the update.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return util::err(not_writable_text(folder));
    return util::err(errno_text("cannot install the update: check", folder, errno));
  }
  return write_temp_and_rename(real, contents);
}

util::Status restart(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  close_on_exec_above_stderr();
  ::execv(executable.c_str(), argv.data());
  return util::err(errno_text("restart: exec", executable, errno));
}

util::Status restart() {
  auto exe = running_executable();
  if (!exe) return util::err(std::move(exe).error());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t nul = raw.find('\0', at);
    const std::size_t end = nul == std::string::npos ? raw.size() : nul;
    args.emplace_back(raw, at, end - at);
    at = end + 1;
  }
  if (args.empty()) args.push_back(exe->string());
  return restart(*exe, args);
}

}  // namespace updater
