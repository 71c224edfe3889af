#pragma once
// A child process with its stdin and stdout on pipes (stderr inherited), for tests and
// benchmarks that drive a program the way a script would. The child is killed and
// reaped when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class ChildProcess {
 public:
  // `argv[0]` is looked up in PATH; `env` replaces the environment when given.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::optional<std::vector<std::string>>& env = std::nullopt) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = env ? pointers(*env) : std::vector<char*>{};
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Bytes from stdout; empty at its end or when nothing came within `timeout`.
  std::string read_some(std::chrono::milliseconds timeout) {
    pollfd pfd{out_, POLLIN, 0};
    if (timeout.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::string buf(65536, '\0');
    const ssize_t n = ::read(out_, buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

  // The exit status (128 + signal for a killed child) once it has ended; nullopt when
  // it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  static std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// This process's environment with the application's data (its store and its data folder)
// moved into `dir`: for a kavo-invoke child of its own.
inline std::vector<std::string> environment_with_data_in(const std::string& dir) {
  std::vector<std::string> vars = {"KAVO_DB_PATH=" + dir + "/kavo.db", "XDG_DATA_HOME=" + dir};
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("KAVO_DB_PATH=") && !entry.starts_with("XDG_DATA_HOME=")) vars.emplace_back(entry);
  }
  return vars;
}

}  // namespace test_support
