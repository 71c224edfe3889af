// The weight of the tool windows: the application (its GTK shell and core, run by this
// binary with --ours: tool windows opened with `open_tool_window` from the home window,
// as a tile does) against a bare program with as many windows (bench/bare_windows.cpp:
// one tiny page with one control per window, on a web context made as ours is). Every
// page says on its console when its own controls are drawn ("kavo-page-drawn ..."), which
// both programs write to stdout; this parent reads it.
//
// BM_SevenToolsMemory: home and the seven tool windows in ours, eight windows in the bare
// program, each opened once the one before is drawn; one second after the last page is
// drawn, the PSS of every process of the program's tree (/proc/PID/smaps_rollup) is
// summed. A fresh program and data folder per run; the two programs alternate (A B B A).
// BM_OpenToolPairs: in both programs running, the time from the open command to the new
// page's drawn mark, one tool window (the tools in turn) against one bare window, each
// closed again; pairs alternate.
// Each runs twice: against the bare program at WebKit's default view settings (argument
// 0), and with the hardware acceleration policy of our windows (argument 1), which leaves
// what the pages themselves cost.
//
// Needs a display: scripts/bench.sh window_weight_bench (under xvfb-run when none is set).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "bench_args.hpp"
#include "pair_stats.hpp"
#include "sched_counters.hpp"
#include "shell_gtk/gtk_shell.hpp"
#include "util/startup_trace.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 7> kTools = {"markdown", "api", "database", "network", "ssh", "json", "developer"};
constexpr char kDrawnMark[] = "kavo-page-drawn ";
// Generous: a loaded machine starts a web process in seconds, not minutes.
constexpr int kDrawnDeadlineMs = 120'000;

std::string g_self;
std::string g_bare = KAVO_BARE_WINDOWS_PATH;

std::int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// ---- the application side (child mode --ours) ----
// Control on stdin: "open ID" dispatches open_tool_window as the home window's tile does,
// "close ID" closes that tool's window. Ends when stdin closes.

struct OursControl {
  shell_gtk::GtkShell* shell;
  app::App* app;
};

gboolean on_ours_control(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* control = static_cast<OursControl*>(data);
  gchar* raw = nullptr;
  if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    // The last window to go ends the loop.
    for (const char* tool : kTools) control->shell->close_window(std::string("tool-") + tool);
    control->shell->close_window("main");
    return G_SOURCE_REMOVE;
  }
  std::string line = g_strstrip(raw);
  g_free(raw);
  if (line.starts_with("open ")) {
    util::Json args = {{"toolId", line.substr(5)}};
    util::startup_mark("open command read");
    control->app->dispatch(
        lib::Invocation{"open_tool_window", std::move(args), "main", [](lib::Outcome outcome, util::Json value) {
                          if (outcome != lib::Outcome::kOk) {
                            std::cerr << "open_tool_window failed: " << value.dump() << "\n";
                          }
                        }});
  } else if (line.starts_with("close ")) {
    control->shell->close_window("tool-" + line.substr(6));
  }
  return G_SOURCE_CONTINUE;
}

int run_ours(int argc, char** argv) {
  if (!shell_gtk::GtkShell::init(&argc, &argv)) return 1;
  shell_gtk::GtkShell shell;
  app::App app(shell);
  OursControl control{&shell, &app};
  GIOChannel* stdin_channel = g_io_channel_unix_new(0);
  g_io_add_watch(stdin_channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_ours_control, &control);
  int status = shell.run(app);
  g_io_channel_unref(stdin_channel);
  return status;
}

// ---- the parent ----

// A program under measurement: its own data folder, stdin for control, stdout and
// stderr read line by line for the drawn marks.
class Program {
 public:
  Program(std::vector<std::string> words, bool ours) {
    work_ = fs::temp_directory_path() /
            ("kavo-winweight-" + std::to_string(getpid()) + "-" + std::to_string(monotonic_us()));
    fs::create_directories(work_);
    std::vector<std::string> env_words;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CACHE_HOME=") || kv.starts_with("XDG_CONFIG_HOME=") ||
          kv.starts_with("KAVO_DB_PATH=") || kv.starts_with("KAVO_WEB_CONSOLE="))
        continue;
      env_words.emplace_back(kv);
    }
    env_words.push_back("XDG_DATA_HOME=" + (work_ / "data").string());
    env_words.push_back("XDG_CACHE_HOME=" + (work_ / "cache").string());
    env_words.push_back("XDG_CONFIG_HOME=" + (work_ / "config").string());
    env_words.push_back("KAVO_DB_PATH=" + (work_ / "kavo-velto.db").string());
    env_words.push_back("NO_AT_BRIDGE=1");
    if (ours) env_words.push_back("KAVO_WEB_CONSOLE=1");
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    control_ = in[1];
    output_ = out[0];
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ~Program() {
    if (control_ >= 0) close(control_);  // the program ends when its stdin closes
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50'000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (output_ >= 0) close(output_);
    // Let the web processes of this run go before the next one starts.
    usleep(500'000);
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::cerr << "cannot write to the program's control\n";
    }
  }

  // Waits for the mark "kavo-page-drawn WHAT"; answers when it was read, or nothing
  // (with the program's last output in *error) at the deadline.
  std::optional<std::int64_t> wait_drawn(const std::string& what, std::string* error) {
    const std::string wanted = kDrawnMark + what;
    const std::int64_t deadline = monotonic_us() + kDrawnDeadlineMs * 1000LL;
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.find(wanted) != std::string::npos) return monotonic_us();
        if (line.find(kDrawnMark) == std::string::npos) {
          seen_ += line + "\n";
          if (seen_.size() > 4000) seen_.erase(0, seen_.size() - 4000);
        }
      }
      const std::int64_t left_ms = (deadline - monotonic_us()) / 1000;
      pollfd p{output_, POLLIN, 0};
      if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) <= 0) break;
      char chunk[4096];
      ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    *error = "no \"" + wanted + "\"; the program said: " + seen_;
    return std::nullopt;
  }

 private:
  fs::path work_;
  pid_t pid_ = 0;
  int control_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::string seen_;
};

// The process and all its descendants, from /proc's parent links.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

struct TreeMemory {
  double total_mib = 0;
  std::string breakdown;  // "name pid: MiB" per process
};

TreeMemory tree_pss(pid_t root) {
  TreeMemory memory;
  for (pid_t pid : process_tree(root)) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::ifstream rollup(dir / "smaps_rollup");
    long kib = -1;
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) {
        kib = std::atol(line.c_str() + 4);
        break;
      }
    }
    if (kib < 0) continue;  // a kernel thread, or gone meanwhile
    std::ifstream comm_file(dir / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    memory.total_mib += static_cast<double>(kib) / 1024.0;
    char part[128];
    std::snprintf(part, sizeof part, " %s[%d]=%.1f", comm.c_str(), static_cast<int>(pid), kib / 1024.0);
    memory.breakdown += part;
  }
  return memory;
}

Program start_ours() { return Program({g_self, "--ours"}, true); }
// The bare program with WebKit's default view settings, or (`ours_policy`) with the
// hardware acceleration policy of the application's windows.
Program start_bare(bool ours_policy) {
  if (ours_policy) return Program({g_bare, "--acceleration", "never"}, false);
  return Program({g_bare}, false);
}

// Home and seven tool windows in ours, or eight bare windows; the tree's PSS one second
// after the last is drawn.
std::optional<TreeMemory> eight_windows(bool ours, bool ours_policy, std::string* error) {
  Program program = ours ? start_ours() : start_bare(ours_policy);
  if (!program.started()) {
    *error = "cannot start the program";
    return std::nullopt;
  }
  if (!program.wait_drawn(ours ? "home" : "bare", error)) return std::nullopt;
  for (const char* tool : kTools) {
    program.send(ours ? std::string("open ") + tool : std::string("open"));
    if (!program.wait_drawn(ours ? tool : "bare", error)) return std::nullopt;
  }
  sleep(1);
  return tree_pss(program.pid());
}

void BM_SevenToolsMemory(benchmark::State& st) {
  const double load_start = bench_support::load_average();
  std::vector<double> ours_mib, bare_mib, ratios;
  int pair = 0;
  for (auto _ : st) {
    const bool ours_first = pair++ % 2 == 0;
    std::optional<TreeMemory> sides[2];
    for (int side = 0; side < 2; ++side) {
      const bool ours = (side == 0) == ours_first;
      std::string error;
      auto memory = eight_windows(ours, st.range(0) != 0, &error);
      if (!memory) {
        st.SkipWithError(error.c_str());
        return;
      }
      std::fprintf(stderr, "%s: %.1f MiB (load %.2f):%s\n", ours ? "ours" : "bare", memory->total_mib,
                   bench_support::load_average(), memory->breakdown.c_str());
      sides[ours ? 0 : 1] = std::move(memory);
    }
    ours_mib.push_back(sides[0]->total_mib);
    bare_mib.push_back(sides[1]->total_mib);
    ratios.push_back(sides[0]->total_mib / sides[1]->total_mib);
  }
  using bench_support::median;
  st.counters["ours_mib_median"] = median(ours_mib);
  st.counters["bare_mib_median"] = median(bare_mib);
  bench_support::report_pairs(st, ratios, load_start);
}
// Argument 0: the bare program at WebKit's defaults; 1: with the application's policy.
BENCHMARK(BM_SevenToolsMemory)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);

// Opens a window in a running program and answers the ms to its drawn mark; the window
// is closed again.
std::optional<double> open_once(Program& program, bool ours, const char* tool, std::string* error) {
  const std::int64_t started = monotonic_us();
  program.send(ours ? std::string("open ") + tool : std::string("open"));
  auto drawn = program.wait_drawn(ours ? tool : "bare", error);
  if (!drawn) return std::nullopt;
  program.send(ours ? std::string("close ") + tool : std::string("close"));
  return static_cast<double>(*drawn - started) / 1000.0;
}

void BM_OpenToolPairs(benchmark::State& st) {
  const double load_start = bench_support::load_average();
  Program ours = start_ours();
  Program bare = start_bare(st.range(0) != 0);
  std::string error;
  if (!ours.started() || !bare.started() || !ours.wait_drawn("home", &error) || !bare.wait_drawn("bare", &error)) {
    st.SkipWithError(("the programs did not start: " + error).c_str());
    return;
  }
  std::vector<double> ours_ms, bare_ms, ratios;
  int pair = 0;
  for (auto _ : st) {
    const char* tool = kTools[pair % kTools.size()];
    const bool ours_first = pair++ % 2 == 0;
    double ms[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const bool is_ours = (side == 0) == ours_first;
      // Let the window closed before go first, with its web process.
      usleep(500'000);
      auto took = open_once(is_ours ? ours : bare, is_ours, tool, &error);
      if (!took) {
        st.SkipWithError(error.c_str());
        return;
      }
      ms[is_ours ? 0 : 1] = *took;
    }
    std::fprintf(stderr, "%s: ours %.0f ms, bare %.0f ms (load %.2f)\n", tool, ms[0], ms[1],
                 bench_support::load_average());
    st.SetIterationTime(ms[0] / 1000.0);
    ours_ms.push_back(ms[0]);
    bare_ms.push_back(ms[1]);
    ratios.push_back(ms[0] / ms[1]);
  }
  bench_support::report_side(st, "ours_ms", ours_ms);
  bench_support::report_side(st, "bare_ms", bare_ms);
  bench_support::report_pairs(st, ratios, load_start);
}
BENCHMARK(BM_OpenToolPairs)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--ours") == 0) return run_ours(argc, argv);
  g_self = fs::canonical("/proc/self/exe").string();
  if (!bench_support::init_with_path_flag(argc, argv, "--bare", g_bare)) return 1;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "window_weight_bench needs a display: run it through scripts/bench.sh\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
