// Terminal output through the real window: `cat` of a 100 MiB text file in a real sshd
// session, drawn by the SSH tool's page in the application's own GTK/WebKit window (the
// application built in this process, its shell's bridge carrying each output chunk to
// the page and the acknowledgement back), against
//   xterm.js alone  the same bytes, as the pty sends them, written straight into a fresh
//                   xterm.js terminal of the page's size and settings in the same web
//                   view (the page's own ceiling), in pieces of the largest output chunk
//                   kept a few ahead of the parser;
//   ssh -tt         OpenSSH's client in an interactive pty session on the same server,
//                   its output read from a pipe and discarded.
//
//   terminal_window_bench [--pairs N] [--size-mib N]   (scripts/bench.sh terminal_window_bench)
//
// Needs a display (scripts/bench.sh gives it a virtual one) and the sshd test peer
// (KAVO_TEST_SSH_*). The file is the one terminal_page_bench uses (bench/
// terminal_bench_text.mjs makes it, through Node, when it is missing). A window run is
// timed from the Enter that starts the cat (the line typed and echoed before) to its end
// marker in the drawn rows; the xterm.js run to the write callback of its last piece and
// the next frame; ssh's to the marker in its output. Runs go in pairs of the three
// sides, the order reversed every other pair. Reported: each side's MiB/s (of the file's
// size) with the one-minute load average before each run, the pair ratios
// window/xterm.js and window/ssh (min, median), and the window's chunks per cat.

#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "pair_stats.hpp"
#include "shell_gtk/gtk_shell.hpp"
#include "shell_gtk/self_test_scripts.hpp"
#include "shell_gtk/terminal_page_scripts.hpp"
#include "shell_gtk/window_driving.hpp"

extern char** environ;

namespace {

using namespace shell_gtk;
using namespace shell_gtk::terminal_page;

constexpr char kLabel[] = "tool-ssh";
constexpr std::size_t kChunk = 256 * 1024;  // the largest output chunk the core sends

struct Settings {
  int pairs = 8;
  std::size_t file_bytes = 100u << 20;
  std::string host, port, user, password, key;
};

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

double now_s() { return double(g_get_monotonic_time()) / 1e6; }

double load1() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> ssh_args(const Settings& s) {
  return {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR", "-i", s.key, "-p", s.port, s.user + "@" + s.host};
}

std::string ssh_command_line(const Settings& s, const std::string& remote) {
  std::string line = "ssh";
  for (const auto& a : ssh_args(s)) line += " " + shell_quoted(a);
  return line + " " + shell_quoted(remote);
}

std::string run_shell(const std::string& line) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(line.c_str(), "r"), &pclose);
  std::string out;
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// Writes the benchmark file on the server unless it is there with the right size.
bool ensure_file(const Settings& s) {
  const std::string remote_file = "~/kavo-page-bench.txt";
  auto size = run_shell(ssh_command_line(s, "stat -c %s " + remote_file + " 2>/dev/null || true"));
  if (std::strtoull(size.c_str(), nullptr, 10) == s.file_bytes) return true;
  const std::string make = "import {benchText} from " + util::Json(KAVO_BENCH_TEXT_MODULE).dump() +
                           "; process.stdout.write(benchText(" + std::to_string(s.file_bytes) + ", false));";
  const std::string line = shell_quoted(KAVO_NODE_PATH) + " --input-type=module -e " + shell_quoted(make) + " | " +
                           ssh_command_line(s, "cat > " + remote_file + ".tmp && mv " + remote_file + ".tmp " +
                                                   remote_file);
  return std::system(line.c_str()) == 0;
}

// OpenSSH's client in an interactive pty session.
class SshTt {
 public:
  explicit SshTt(const Settings& s) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> args = {"ssh", "-tt"};
    for (auto& a : ssh_args(s)) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "ssh", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~SshTt() {
    if (to_ >= 0) {
      (void)!write(to_, "exit\n", 5);
      close(to_);
    }
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  SshTt(const SshTt&) = delete;
  SshTt& operator=(const SshTt&) = delete;

  // Seconds of a cat of the file, or nullopt when ssh failed.
  std::optional<double> cat(int n) {
    const std::string ready = "ssh-ready-" + std::to_string(n + 1000);
    if (!until(ready, "echo ssh-ready-$((" + std::to_string(n) + "+1000))\n")) return std::nullopt;
    const double start = now_s();
    if (!until("ssh-end-" + std::to_string(n + 2000),
               "cat ~/kavo-page-bench.txt; echo ssh-end-$((" + std::to_string(n) + "+2000))\n")) {
      return std::nullopt;
    }
    return now_s() - start;
  }

 private:
  // Writes `line`, then reads until `marker` shows (ten minutes at most).
  bool until(const std::string& marker, const std::string& line) {
    if (pid_ <= 0 || write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    std::string tail;
    std::vector<char> buf(1 << 16);
    const double deadline = now_s() + 600;
    while (now_s() < deadline) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = read(from_, buf.data(), buf.size());
      if (n <= 0) return false;
      tail.append(buf.data() + std::max<ssize_t>(0, n - 64), buf.data() + n);
      if (tail.find(marker) != std::string::npos) return true;
      if (tail.size() > 128) tail.erase(0, tail.size() - 128);
    }
    return false;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Script runs in the page's world of a window, waited for on the main loop.
class Driver {
 public:
  explicit Driver(GtkShell& shell) : shell_(shell) {
    // Wakes the loop now and then, so that the deadlines below are looked at.
    tick_ = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  }
  ~Driver() { g_source_remove(tick_); }

  // The JSON of an async function body's result, "error: …" when it threw, nullopt when
  // it did not answer within `timeout_s`.
  std::optional<std::string> eval(const std::string& label, const std::string& body, double timeout_s = 60) {
    WebKitWebView* view = shell_.web_view(label);
    if (!view) return "error: no window " + label;
    auto answer = std::make_shared<std::optional<std::string>>();
    auto* keep = new std::shared_ptr<std::optional<std::string>>(answer);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::optional<std::string>>> a(
              static_cast<std::shared_ptr<std::optional<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          std::string out;
          if (!value) {
            out = std::string("error: ") + (error ? error->message : "unknown");
          } else {
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            out = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          g_clear_error(&error);
          **a = out;
        },
        keep);
    const double deadline = now_s() + timeout_s;
    while (!*answer && now_s() < deadline) g_main_context_iteration(nullptr, TRUE);
    return *answer;
  }

  // Runs `body` every 100 ms until it answers `expected`.
  bool wait_for(const std::string& label, const std::string& body, const std::string& expected,
                double timeout_s = 60) {
    const double deadline = now_s() + timeout_s;
    std::string last;
    while (now_s() < deadline) {
      auto got = eval(label, body, deadline - now_s());
      if (got && *got == expected) return true;
      if (got) last = *got;
      pause(0.1);
    }
    std::cerr << "terminal_window_bench: gave up waiting for " << expected << "; last answer " << last << "\n";
    return false;
  }

  void pause(double seconds) {
    const double until = now_s() + seconds;
    while (now_s() < until) g_main_context_iteration(nullptr, TRUE);
  }

  bool wait_until(const std::function<bool()>& ready, double timeout_s) {
    const double deadline = now_s() + timeout_s;
    while (!ready()) {
      if (now_s() > deadline) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }

  void type(const std::string& text) {
    if (WebKitWebView* view = shell_.web_view(kLabel)) type_line(GTK_WIDGET(view), text);
  }
  void type_without_return(const std::string& text) {
    if (WebKitWebView* view = shell_.web_view(kLabel)) type_text(GTK_WIDGET(view), text);
  }
  void press_return() {
    if (WebKitWebView* view = shell_.web_view(kLabel)) send_key(GTK_WIDGET(view), GDK_KEY_Return);
  }

 private:
  GtkShell& shell_;
  guint tick_;
};

// Resolves once the shown terminal's rows hold `marker` (looked at every 20 ms).
std::string shows(const std::string& marker) {
  return std::string(kFormHelpers) + "const m = " + quoted(marker) +
         ";\nawait new Promise((resolve) => { const look = () => {"
         " const rows = shown() && shown().querySelector('.xterm-rows');"
         " if (rows && rows.textContent.includes(m)) resolve(); else setTimeout(look, 20); }; look(); });"
         "\nreturn true;";
}

// xterm.js alone: a terminal of the page's settings at `cols` x `rows`, laid over the
// page's own and given xterm.js's own style rules as the page has them, the bytes of
// window.__benchBytes written in pieces of `chunk`, sixteen ahead of the parser at most
// (xterm.js drops what is written beyond its 50 MB buffer).
// Without `drawn` the terminal is never opened: xterm.js's parser alone, no screen.
std::string xterm_alone(std::size_t chunk, int cols, int rows, bool drawn = true) {
  return "const chunk = " + std::to_string(chunk) + ", cols = " + std::to_string(cols) +
         ", rows = " + std::to_string(rows) + ", drawn = " + (drawn ? "true" : "false") + ";" + R"JS(
const shown = document.querySelector('.ssh-pane:not([hidden]) .xterm');
const box = shown.getBoundingClientRect();
const host = document.createElement('div');
host.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;z-index:10`;
document.body.append(host);
const term = new window.Terminal({
  cols, rows,
  fontFamily: getComputedStyle(document.documentElement).getPropertyValue('--font-mono').trim() || 'monospace',
  fontSize: parseFloat(getComputedStyle(shown.querySelector('.xterm-rows')).fontSize) || 13,
  scrollback: 10000,
  minimumContrastRatio: 4.5,
});
const unadopt = drawn ? (term.open(host), window.__adoptXtermRules(host)) : () => {};
const bytes = window.__benchBytes;
const start = performance.now();
await new Promise((resolve) => {
  const pieces = Math.ceil(bytes.length / chunk);
  let next = 0;
  let done = 0;
  const pump = () => {
    for (; next < pieces && next - done < 16; next++) {
      term.write(bytes.subarray(next * chunk, (next + 1) * chunk), () => (++done === pieces ? resolve() : pump()));
    }
  };
  pump();
});
await new Promise((r) => requestAnimationFrame(() => r()));
const seconds = (performance.now() - start) / 1000;
term.dispose();
host.remove();
unadopt();
return seconds;
)JS";
}

struct Side {
  std::vector<double> mibs, loads;
};

std::string figures(const Side& side) {
  char line[200];
  std::snprintf(line, sizeof line, "min %.2f, median %.2f MiB/s (load", bench_support::smallest(side.mibs),
                bench_support::median(side.mibs));
  std::string out = line;
  for (double l : side.loads) {
    std::snprintf(line, sizeof line, " %.1f", l);
    out += line;
  }
  return out + ")";
}

// The whole benchmark, on the main loop once the home window has called the shell.
int drive(GtkShell& shell, const Settings& s) {
  Driver d(shell);
  const auto step = [](const char* what) { std::cerr << "terminal_window_bench: " << what << "\n"; };
  step("waiting for the home window");
  if (!d.wait_until([&] { return shell.first_bridge_message_us() != 0; }, 120)) return 1;
  step("opening the SSH window");
  // The page is found by its Chinese texts; the tool window reads the language when it opens.
  if (!d.eval("main", "localStorage.setItem('kavo.language', 'zh-CN'); return true;")) return 1;
  if (!d.eval("main", invoke("open_tool_window", "{toolId: 'ssh'}"))) return 1;
  if (!d.wait_until([&] { return shell.has_window(kLabel); }, 60)) return 1;
  step("connecting");
  if (!d.wait_for(kLabel, fill_form(s.host, s.port, s.user, s.password), "true")) return 1;
  if (!d.wait_for(kLabel, kConnect, "true")) return 1;
  if (!d.wait_for(kLabel, std::string(kFormHelpers) + kAnswerAndWait, "\"connected\"")) return 1;
  step("connected");

  // The terminal's size, as the server knows it.
  d.type("echo size-$(stty size | tr ' ' x)-ok");
  int rows = 0, cols = 0;
  for (int i = 0; i < 100 && !rows; ++i) {
    auto got = d.eval(kLabel, std::string(kFormHelpers) +
                                  "const m = /size-(\\d+)x(\\d+)-ok/.exec(shown().querySelector('.xterm-rows')"
                                  ".textContent); return m ? [Number(m[1]), Number(m[2])] : null;");
    auto size = util::Json::parse(got.value_or("null"), nullptr, false);
    if (size.is_array()) rows = size[0], cols = size[1];
    if (!rows) d.pause(0.1);
  }
  if (!rows) return 1;

  // xterm.js's browser build and the file's bytes, in the page's world.
  const std::string xterm_js = read_file(KAVO_XTERM_JS);
  std::string text_module = read_file(KAVO_BENCH_TEXT_MODULE);
  for (std::size_t at; (at = text_module.find("export ")) != std::string::npos;) text_module.erase(at, 7);
  if (d.eval(kLabel, xterm_js + "\nreturn typeof Terminal;") != "\"function\"") {
    std::cerr << "terminal_window_bench: xterm.js did not load in the page\n";
    return 1;
  }
  if (!d.eval(kLabel,
              text_module + "\nwindow.__adoptXtermRules = adoptXtermRules;\nwindow.__benchBytes = benchText(" +
                  std::to_string(s.file_bytes) + ", true); return window.__benchBytes.length;",
              300)) {
    return 1;
  }

  // How the web view treats the page: its visibility, and the median step of a chain of
  // zero-delay timers (xterm.js continues its parsing in such a chain).
  if (auto timers = d.eval(kLabel, R"JS(
const steps = [];
for (let i = 0, last = performance.now(); i < 50; i++) {
  await new Promise((r) => setTimeout(r, 0));
  const now = performance.now();
  steps.push(now - last);
  last = now;
}
steps.sort((a, b) => a - b);
return [document.visibilityState, document.hasFocus(), steps[25]];
)JS")) {
    std::printf("page [visibility, focus, ms a zero-delay timer step]: %s\n", timers->c_str());
  }
  // Where the web view's time goes: the same bytes through xterm.js's parser with no
  // screen to draw, once.
  if (auto parsed = d.eval(kLabel, xterm_alone(kChunk, cols, rows, false), 900)) {
    std::printf("xterm.js's parser alone, no screen: %.2f MiB/s (load %.2f)\n",
                double(s.file_bytes) / 1048576 / std::strtod(parsed->c_str(), nullptr), load1());
  }

  SshTt ssh(s);
  const double mib = double(s.file_bytes) / 1048576;
  Side window, xterm, openssh;
  std::vector<double> to_xterm, to_ssh, chunks, page_ms, core_ms;
  for (int i = 0; i < s.pairs; ++i) {
    const std::vector<std::string> order =
        i % 2 == 0 ? std::vector<std::string>{"window", "xterm", "ssh"} : std::vector<std::string>{"ssh", "xterm", "window"};
    std::map<std::string, double> speed;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const int n = i * 10 + static_cast<int>(k);
      const double load = load1();
      std::optional<double> seconds;
      if (order[k] == "window") {
        d.type("clear; echo win-ready-$((" + std::to_string(n) + "+1000))");
        if (!d.eval(kLabel, shows("win-ready-" + std::to_string(n + 1000)), 120)) return 1;
        // The line is typed and echoed before the clock starts: each key's echo is a
        // chunk of its own, and the typing is no part of the cat.
        const std::string line = "cat ~/kavo-page-bench.txt; echo win-end-$((" + std::to_string(n) + "+2000))";
        d.type_without_return(line);
        if (!d.eval(kLabel, shows(line), 120)) return 1;
        d.eval(kLabel, kWatchChunks);
        const double start = now_s();
        d.press_return();
        if (d.eval(kLabel, shows("win-end-" + std::to_string(n + 2000)), 900)) seconds = now_s() - start;
        // [outputs, acknowledgements, ms from an output to its acknowledgement, ms from
        // an acknowledgement to the next output]
        auto split = util::Json::parse(d.eval(kLabel, kChunkFigures).value_or("null"), nullptr, false);
        if (split.is_array() && split.size() == 4) {
          chunks.push_back(split[0].get<double>());
          page_ms.push_back(split[2].get<double>());
          core_ms.push_back(split[3].get<double>());
        }
      } else if (order[k] == "xterm") {
        auto got = d.eval(kLabel, xterm_alone(kChunk, cols, rows), 900);
        if (got) seconds = std::strtod(got->c_str(), nullptr);
      } else {
        seconds = ssh.cat(n);
      }
      if (!seconds || *seconds <= 0) {
        std::cerr << "terminal_window_bench: the " << order[k] << " run failed\n";
        return 1;
      }
      speed[order[k]] = mib / *seconds;
      Side& side = order[k] == "window" ? window : order[k] == "xterm" ? xterm : openssh;
      side.mibs.push_back(speed[order[k]]);
      side.loads.push_back(load);
      std::printf("pair %d %-6s %6.2f MiB/s (%.2f s, load %.2f)\n", i + 1, order[k].c_str(), speed[order[k]],
                  *seconds, load);
      std::fflush(stdout);
    }
    to_xterm.push_back(speed["window"] / speed["xterm"]);
    to_ssh.push_back(speed["window"] / speed["ssh"]);
  }
  using bench_support::median;
  using bench_support::smallest;
  std::printf("\ncat of %.0f MiB, %d pairs, terminal %dx%d\n", mib, s.pairs, cols, rows);
  std::printf("real window:    %s\n", figures(window).c_str());
  std::printf("xterm.js alone: %s\n", figures(xterm).c_str());
  std::printf("ssh -tt:        %s\n", figures(openssh).c_str());
  std::printf("window / xterm.js alone: min %.3f, median %.3f\n", smallest(to_xterm), median(to_xterm));
  std::printf("window / ssh -tt:        min %.3f, median %.3f\n", smallest(to_ssh), median(to_ssh));
  const double per_cat = chunks.empty() ? 0 : median(chunks);
  std::printf("window's chunks per cat: median %.0f (%.1f KiB a chunk)\n", per_cat,
              double(s.file_bytes) / std::max(1.0, per_cat) / 1024);
  if (!page_ms.empty()) {
    std::printf("a chunk's round: median %.1f ms from its output message to its acknowledgement (the page),"
                " %.1f ms from that to the next output message (bridge, core, server)\n",
                median(page_ms), median(core_ms));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pairs") == 0) s.pairs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--size-mib") == 0) s.file_bytes = std::size_t(std::atoi(argv[i + 1])) << 20;
  }
  s.host = env_or_empty("KAVO_TEST_SSH_HOST");
  s.port = env_or_empty("KAVO_TEST_SSH_PORT");
  s.user = env_or_empty("KAVO_TEST_SSH_USER");
  s.password = env_or_empty("KAVO_TEST_SSH_PASSWORD");
  s.key = env_or_empty("KAVO_TEST_SSH_KEY_ED25519");
  if (s.host.empty() || s.port.empty() || s.user.empty() || s.password.empty() || s.key.empty()) {
    std::cerr << "KAVO_TEST_SSH_* unset: run through scripts/bench.sh, which starts the sshd peer\n";
    return 2;
  }
  if (!ensure_file(s)) {
    std::cerr << "terminal_window_bench: could not write the bench file on the server\n";
    return 1;
  }
  // The application's data (its store, the web view's storage) in a folder of its own.
  char tmpl[] = "/tmp/kavo-window-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path data = tmpl;
  setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (data / "cache").c_str(), 1);

  if (!GtkShell::init(&argc, &argv)) {
    std::cerr << "terminal_window_bench: no display\n";
    return 1;
  }
  announce_window_manager();
  int status = 1;
  {
    GtkShell shell;
    app::App app(shell);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          auto* ctx = static_cast<std::pair<GtkShell*, std::pair<const Settings*, int*>>*>(data);
          *ctx->second.second = drive(*ctx->first, *ctx->second.first);
          ctx->first->close_window(kLabel);
          ctx->first->close_window("main");
          return G_SOURCE_REMOVE;
        },
        new std::pair<GtkShell*, std::pair<const Settings*, int*>>(&shell, {&s, &status}),
        [](gpointer data) { delete static_cast<std::pair<GtkShell*, std::pair<const Settings*, int*>>*>(data); });
    shell.run(app);
  }
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  return status;
}
