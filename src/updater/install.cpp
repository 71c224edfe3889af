/*
 * Puts a new executable in place of the running one and starts it. `replace_executable` resolves
 * links, checks that the folder is writable, and hands the bytes to `write_temp_and_rename`. That
 * function calls `commands::replace_file` and turns the failing step into a message.
 * `running_executable` reads /proc/self/exe. `restart` rebuilds the argument list from
 * /proc/self/cmdline, marks every descriptor above standard error close-on-exec, then calls
 * `execv`. `not_writable_text` is also used by updater.cpp's check before the download.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "commands/atomic_write.hpp"
#include "util/errno_text.hpp"

namespace updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Example: ("fsync", "/opt/app/.tmp", EIO) gives "fsync /opt/app/.tmp: " followed by the errno
// text.
std::string failure_text(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + util::errno_text(error);
}

// The shared writer's temporary file, mode and directory flush; its failures in the
// updater's own words.
util::Status write_temp_and_rename(const fs::path& target, std::string_view contents) {
  const fs::path folder = target.parent_path();
  auto replaced = commands::replace_file(target, contents, {.mode = 0755, .sync_directory = true});
  if (replaced) return {};
  const commands::ReplaceFailure& f = replaced.error();
  using Step = commands::ReplaceFailure::Step;
  switch (f.step) {
    // Falls through to the "has no folder" text after the switch.
    case Step::kNoParent:
      break;
    case Step::kCreateTemp:
      // Permission-type errors get the same text as the `access` check in `replace_executable`, so
      // a folder that passed that check but refuses the file reads alike.
      if (f.error == EACCES || f.error == EPERM || f.error == EROFS) return util::err(not_writable_text(folder));
      return util::err(failure_text("create a file in", folder, f.error));
    case Step::kWrite:
      // Error 0 at kWrite means a short write without an errno.
      if (f.error == 0) return util::err("write " + f.place.string() + ": failed to write whole buffer");
      return util::err(failure_text("write", f.place, f.error));
    case Step::kSync:
      return util::err(failure_text("fsync", f.place, f.error));
    case Step::kMode:
      return util::err(failure_text("chmod", f.place, f.error));
    case Step::kClose:
      return util::err(failure_text("close", f.place, f.error));
    case Step::kReplace:
      // Names the target rather than the temporary file, since the target is what was not
      // replaced.
      return util::err(failure_text("rename over", target, f.error));
  }
  return util::err("cannot install the update: " + target.string() + " has no folder");
}

// Descriptors this process holds without close-on-exec (the database, sockets, the web
// views' pipes) would otherwise stay open in the new program, which knows nothing of
// them: a socket would never close and a database lock would outlive its owner.
void close_on_exec_above_stderr() {
  // One call marks every descriptor from 3 up. A nonzero return falls back to marking them one by
  // one.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: mark them one by one.
  std::vector<int> fds;
  std::error_code ec;
  // `ec` keeps a failed directory read from throwing; the loop then marks nothing. Names are
  // collected first, so marking happens after the directory handle is gone.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entry names are descriptor numbers.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) fds.push_back(std::stoi(name));
  }
  for (int fd : fds) {
    // Descriptors 0 to 2 stay inheritable. OR-ing with F_GETFD keeps the descriptor's other flags.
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
  // "/opt/app/bin (deleted)" becomes "/opt/app/bin".
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return fs::path(path);
}

util::Status replace_executable(const fs::path& target, std::string_view contents) {
  std::error_code ec;
  // `canonical` follows links, so the file a link points to is replaced and the link itself stays.
  // It fails when `target` does not exist.
  const fs::path real = fs::canonical(target, ec);
  if (ec) return util::err("cannot install the update: " + target.string() + ": " + ec.message());
  const fs::path folder = real.parent_path();
  // access() answers for the real user, which is who runs the update.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    // Other errno values, such as ENOENT, keep their own text instead of the not-writable advice.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return util::err(not_writable_text(folder));
    return util::err(failure_text("cannot install the update: check", folder, errno));
  }
  return write_temp_and_rename(real, contents);
}

util::Status restart(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // `execv` takes non-const pointers. The strings in `args` outlive the call because `execv`
  // either replaces the image or returns here.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Done just before the exec, so this process keeps its descriptors if the exec fails.
  close_on_exec_above_stderr();
  ::execv(executable.c_str(), argv.data());
  // `execv` returns only on failure, so reaching here means it failed, and errno is its error.
  return util::err(failure_text("restart: exec", executable, errno));
}

util::Status restart() {
  auto exe = running_executable();
  if (!exe) return util::err(std::move(exe).error());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  // Entries are NUL-separated. Example: "a\0b\0" gives "a" (at 0 to 2), then "b" (at 2 to 4), and
  // stops at size 4. Without a final NUL, the last entry runs to the end and `at` passes the size.
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t nul = raw.find('\0', at);
    const std::size_t end = nul == std::string::npos ? raw.size() : nul;
    args.emplace_back(raw, at, end - at);
    at = end + 1;
  }
  // An empty or unreadable cmdline still gives the program its own path as argv[0].
  if (args.empty()) args.push_back(exe->string());
  return restart(*exe, args);
}

}  // namespace updater
