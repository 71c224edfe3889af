// Cold start to the page's first bridge message, in milliseconds: the real kavo-velto
// (its self-test mode prints when the first bridge message arrived) against a bare
// WebKitGTK page (this binary run with --bare-page: one window, one web view, an inline
// page that posts to a script message handler). Both are timed from just before the
// process is spawned to the message, on the system monotonic clock, each in a fresh
// data directory, in alternating pairs.
//
// Needs a display: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/cold_start_bench
// The application path defaults to the one built with this benchmark; --app PATH
// overrides it.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_args.hpp"
#include "pair_stats.hpp"
#include "sched_counters.hpp"

extern char** environ;

namespace {

std::string g_self;
std::string g_app = KAVO_VELTO_PATH;

std::int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// ---- the bare page (child mode) ----

void on_bare_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("bare: first bridge message at monotonic %lld us\n", static_cast<long long>(monotonic_us()));
  std::fflush(stdout);
  gtk_main_quit();
}

int run_bare_page() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_bare_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><meta charset=\"utf-8\"><title>bare</title><p>bare page</p>"
                            "<script>window.webkit.messageHandlers.bench.postMessage('ready');</script>",
                            nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}

// ---- the parent ----

// Spawns argv in a fresh data directory, reads its stderr+stdout until a line holding
// "first bridge message at monotonic N us" and answers N minus the spawn time in ms.
std::optional<double> time_to_first_message(std::vector<std::string> words, std::string* error) {
  auto work = std::filesystem::temp_directory_path() /
              ("kavo-cold-" + std::to_string(getpid()) + "-" + std::to_string(monotonic_us()));
  std::filesystem::create_directories(work);
  for (auto& w : words) {
    if (w == "@WORK") w = (work / "out").string();
  }
  std::vector<std::string> env_words;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CACHE_HOME=") || kv.starts_with("XDG_CONFIG_HOME=") ||
        kv.starts_with("KAVO_DB_PATH="))
      continue;
    env_words.emplace_back(kv);
  }
  env_words.push_back("XDG_DATA_HOME=" + (work / "data").string());
  env_words.push_back("XDG_CACHE_HOME=" + (work / "cache").string());
  env_words.push_back("XDG_CONFIG_HOME=" + (work / "config").string());
  env_words.push_back("KAVO_DB_PATH=" + (work / "kavo-velto.db").string());
  env_words.push_back("NO_AT_BRIDGE=1");
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const std::int64_t started = monotonic_us();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::optional<double> result;
  if (rc != 0) {
    *error = std::string("cannot start ") + argv[0];
  } else {
    FILE* out = fdopen(fds[0], "r");
    char line[4096];
    std::string seen;
    while (std::fgets(line, sizeof line, out)) {
      const char* at = std::strstr(line, "first bridge message at monotonic ");
      if (at) {
        long long us = std::atoll(at + std::strlen("first bridge message at monotonic "));
        result = static_cast<double>(us - started) / 1000.0;
        break;
      }
      if (seen.size() < 2000) seen += line;
    }
    if (!result) *error = "no first bridge message; output: " + seen;
    kill(pid, SIGTERM);  // the self-test would go on through all its steps
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(out);
    // Let the web processes of this run go before the next one starts.
    usleep(300'000);
  }
  if (rc != 0) close(fds[0]);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return result;
}

// One pair: the application and the bare page, in the order given; false (and the
// benchmark skipped) when either gives no first message.
bool time_pair(benchmark::State& st, bool app_first, double* app_ms, double* bare_ms) {
  const std::vector<std::string> app{g_app, "--self-test", "@WORK"};
  const std::vector<std::string> bare{g_self, "--bare-page"};
  std::string error;
  for (int side = 0; side < 2; ++side) {
    const bool run_app = (side == 0) == app_first;
    auto ms = time_to_first_message(run_app ? app : bare, &error);
    if (!ms) {
      st.SkipWithError(error.c_str());
      return false;
    }
    *(run_app ? app_ms : bare_ms) = *ms;
  }
  return true;
}

// Pairs of cold starts, the side that goes first alternating (A B B A ...), so that a
// machine busy with something else weighs on both alike. `ratio_pair_*` is the
// application's time over the bare page's (goal: at most 1.2).
void BM_ColdStartPairs(benchmark::State& st) {
  const double load_start = bench_support::load_average();
  std::vector<double> app_ms, bare_ms, ratios;
  int pair = 0;
  for (auto _ : st) {
    double app = 0, bare = 0;
    if (!time_pair(st, pair++ % 2 == 0, &app, &bare)) return;
    st.SetIterationTime(app / 1000.0);
    app_ms.push_back(app);
    bare_ms.push_back(bare);
    ratios.push_back(app / bare);
  }
  bench_support::report_side(st, "app_ms", app_ms);
  bench_support::report_side(st, "bare_ms", bare_ms);
  bench_support::report_pairs(st, ratios, load_start);
}
BENCHMARK(BM_ColdStartPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-page") == 0) return run_bare_page();
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  if (!bench_support::init_with_path_flag(argc, argv, "--app", g_app)) return 1;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "cold_start_bench needs a display: run it under xvfb-run -a\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
