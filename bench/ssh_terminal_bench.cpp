// Terminal output throughput: `cat` of a 100 MiB text file in an interactive pty
// session, through our session machinery (the application on a headless shell, as the
// tests' TestApp runs it) and through OpenSSH's own client (`ssh -tt`, output into a
// pipe that is read and discarded), on the same server.
//
// Ours is read as the desktop shell hands it on: each message as its compact JSON text,
// written into the page's script as the shell does; an output chunk is acknowledged as
// soon as its sequence is read (before its bytes are decoded), so the figure is the
// native path's and not a reader's.
//
// Each iteration times both, from writing the command to the arrival of a unique end
// marker printed after the cat; the two runs of an iteration are a pair, and which of
// the two goes first alternates, so that a machine busy with something else weighs on
// both alike. A run is eight such pairs, and the benchmark makes three runs, each with
// an application and a session of its own. The counters give min and median
// throughput of each (MiB/s, over the file's 100 MiB), the ratio of the medians
// ours/OpenSSH, min and median of the per-pair ratios, the context switches and futex
// calls of our process per output chunk (see sched_counters.hpp), and the one-minute
// load average at the start and the end of the run. The manual time is ours.
//
// Needs the sshd test peer (KAVO_TEST_SSH_*): run under scripts/test.sh's environment,
// or source the variables of a peer started by hand, then
//   ninja -C build ssh_terminal_bench && ./build/bench/ssh_terminal_bench
// KAVO_BENCH_WORKERS=N runs our application on N worker threads instead of one per
// processor; KAVO_BENCH_OURS_ONLY=1 leaves the OpenSSH runs out (for profiling ours).
// The file is made once on the server as ~/kavo-bench.txt and left there for later runs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pair_stats.hpp"
#include "sched_counters.hpp"
#include "support/child_process.hpp"
#include "support/test_app.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/result.hpp"
#include "webui/bridge.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 100u << 20;
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr const char* kWindow = "tool-ssh";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> ssh_argv(bool tty) {
  std::vector<std::string> argv = {"ssh"};
  if (tty) argv.push_back("-tt");
  for (const char* o :
       {"BatchMode=yes", "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "LogLevel=ERROR"}) {
    argv.insert(argv.end(), {"-o", o});
  }
  argv.insert(argv.end(), {"-i", env("KAVO_TEST_SSH_KEY_ED25519"), "-p", env("KAVO_TEST_SSH_PORT"),
                           env("KAVO_TEST_SSH_USER") + "@" + env("KAVO_TEST_SSH_HOST")});
  return argv;
}

// OpenSSH's client (and the one-off commands) as a child, read with the benchmark's
// patience.
struct Child : test_support::ChildProcess {
  using ChildProcess::ChildProcess;
  std::string read_some() { return ChildProcess::read_some(kReadTimeout); }
};

// The file, made once: base64 lines of random bytes, exactly 100 MiB.
bool ensure_file() {
  auto argv = ssh_argv(false);
  argv.push_back(
      "f=~/kavo-bench.txt; [ \"$(stat -c %s $f 2>/dev/null)\" = 104857600 ] || "
      "{ head -c 78643200 /dev/urandom | base64 -w 76 | head -c 104857600 > $f.tmp && mv $f.tmp $f; }; "
      "stat -c %s $f");
  Child child(argv);
  if (!child.started()) return false;
  child.close_input();
  std::string out, more;
  while (!(more = child.read_some()).empty()) out += more;
  return out.find("104857600") != std::string::npos;
}

// The application's worker threads: the runtime's default, as the application runs,
// unless KAVO_BENCH_WORKERS names a count (to see what handing each chunk between
// threads costs).
unsigned workers() {
  const std::string n = env("KAVO_BENCH_WORKERS");
  return n.empty() ? 0u : static_cast<unsigned>(std::stoul(n));
}

// Our session, driven through the dispatcher as the SSH window drives it.
class OurTerminal {
 public:
  OurTerminal()
      : app_(test_support::memory_keychain(), {.windows = {kWindow}, .workers = workers(), .text_channels = {"bench"}}) {}
  ~OurTerminal() {
    if (!session_.empty()) {
      call("ssh_disconnect", {{"sessionId", session_}});
      while (auto text = next()) {
        if (!is_output(*text) && is_end(Json::parse(*text))) break;
      }
    }
  }

  // Empty on success, else what went wrong.
  std::string connect() {
    Json profile = {{"id", util::Uuid::v4().to_string()},
                    {"name", "bench"},
                    {"host", env("KAVO_TEST_SSH_HOST")},
                    {"port", std::stoi(env("KAVO_TEST_SSH_PORT"))},
                    {"username", env("KAVO_TEST_SSH_USER")},
                    {"auth", "password"},
                    {"credential_saved", false},
                    {"connect_timeout_ms", 5000u}};
    auto saved = call("ssh_save_connection", {{"connection", profile}});
    if (!saved) return "ssh_save_connection failed";
    auto id = call("ssh_connect", {{"connectionId", profile["id"]},
                                   {"temporarySecret", env("KAVO_TEST_SSH_PASSWORD")},
                                   {"saveCredential", false},
                                   {"cols", 120u},
                                   {"rows", 40u},
                                   {"eventChannel", {{"$channel", "bench"}}}});
    if (!id) return "ssh_connect failed";
    session_ = *id;
    while (auto text = next()) {
      if (is_output(*text)) continue;
      const Json ev = Json::parse(*text);
      if (ev["kind"] == "host_challenge") {
        call("ssh_decide_host_key", {{"challengeId", ev["challenge"]["challenge_id"]}, {"decision", "once"}});
      } else if (ev["kind"] == "state" && ev["state"] == "connected") {
        return {};
      } else if (ev["kind"] == "failure") {
        return "session failed: " + ev.dump();
      }
    }
    return "no connected state";
  }

  bool write(const std::string& text) {
    Json bytes = Json::array();
    for (unsigned char c : text) bytes.push_back(c);
    return call("ssh_write", {{"sessionId", session_}, {"bytes", bytes}}).has_value();
  }

  // The next output chunk, acknowledged at once without waiting for the answer; empty
  // when the session ended or nothing came in time.
  std::string read_some() {
    while (auto text = next()) {
      // As in the desktop shell: each message is written into the page's script.
      std::string script = webui::channel_message_script("bench", *text);
      benchmark::DoNotOptimize(script);
      if (!is_output(*text)) {
        const Json ev = Json::parse(*text);
        if (ev["kind"] == "failure" || ev["kind"] == "state") last_ = ev.dump();
        if (is_end(ev)) return {};
        continue;
      }
      ++chunks_;
      app_.start(kWindow, "ssh_ack_output", Json{{"sessionId", session_}, {"sequence", number_after(*text, kSequenceKey)}});
      return decode_bytes(*text);
    }
    return {};
  }
  std::size_t chunks() const { return chunks_; }
  // The last state or failure event, for error texts.
  const std::string& last_event() const { return last_; }

 private:
  static constexpr std::string_view kSequenceKey = R"("sequence":)";
  static constexpr std::string_view kOutputKind = R"("kind":"output","bytes":")";

  // Output events are written {"session_id":…,"sequence":N,"kind":"output","bytes":"<Base64>"}.
  static bool is_output(const std::string& text) {
    return text.find(kOutputKind) != std::string::npos && text.find(kOutputKind) < 128;
  }
  static std::uint64_t number_after(const std::string& text, std::string_view key) {
    std::uint64_t n = 0;
    for (std::size_t i = text.find(key) + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return n;
  }
  // The page's side: the Base64 text into bytes.
  static std::string decode_bytes(const std::string& text) {
    const std::size_t from = text.find(kOutputKind) + kOutputKind.size();
    const std::size_t to = text.find('"', from);
    auto bytes = util::base64_decode(std::string_view(text).substr(from, to - from));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  static bool is_end(const Json& ev) {
    return ev.value("kind", "") == "state" && (ev.value("state", "") == "closed" || ev.value("state", "") == "failed");
  }
  // Messages are taken off the log as they are read: 100 MiB of output must not pile up.
  std::optional<std::string> next() { return app_.take_text("bench", kReadTimeout); }
  std::optional<Json> call(const std::string& command, Json args) {
    auto answer = app_.call(kWindow, command, std::move(args), kReadTimeout);
    return answer.ok() ? std::optional<Json>(std::move(answer.value)) : std::nullopt;
  }

  test_support::TestApp app_;
  std::string session_;
  std::size_t chunks_ = 0;
  std::string last_;
};

// Reads until `marker` appears; answers the bytes read, or nullopt when the stream
// ended first.
template <class Terminal>
std::optional<std::size_t> read_until(Terminal& t, const std::string& marker) {
  std::string tail;
  std::size_t total = 0;
  for (;;) {
    std::string chunk = t.read_some();
    if (chunk.empty()) return std::nullopt;
    total += chunk.size();
    tail += chunk;
    if (tail.find(marker) != std::string::npos) return total;
    if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
  }
}

// Seconds for one cat, measured after the shell has answered a first command (so
// banners and prompts are out of the way), or what went wrong. The markers' arithmetic
// keeps the echoed command lines from matching.
template <class Terminal>
util::Result<double> time_cat(Terminal& t, int round) {
  if (!t.write("echo kavo-ready-$((" + std::to_string(round) + "+1000))\n")) return util::err("write refused");
  if (!read_until(t, "kavo-ready-" + std::to_string(round + 1000))) return util::err("no answer to the first command");
  const auto start = Clock::now();
  if (!t.write("cat ~/kavo-bench.txt; echo kavo-end-$((" + std::to_string(round) + "+2000))\n")) {
    return util::err("write refused");
  }
  auto bytes = read_until(t, "kavo-end-" + std::to_string(round + 2000));
  if (!bytes) return util::err("the output stopped before the end marker");
  if (*bytes < kFileBytes) return util::err("the end marker came after only " + std::to_string(*bytes) + " bytes");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_s(double seconds) { return static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / seconds; }

using bench_support::median;
using bench_support::smallest;

void BM_TerminalCat100MiB(benchmark::State& state) {
  if (env("KAVO_TEST_SSH_PORT").empty() || env("KAVO_TEST_SSH_KEY_ED25519").empty()) {
    state.SkipWithError("KAVO_TEST_SSH_* unset: run under scripts/test.sh or source a started sshd peer's variables");
    return;
  }
  if (!ensure_file()) {
    state.SkipWithError("could not make ~/kavo-bench.txt on the server");
    return;
  }
  // Before the application starts its threads, so that they are counted.
  bench_support::SchedCounters counters;
  const double load_start = bench_support::load_average();
  std::optional<OurTerminal> terminal;
  try {
    terminal.emplace();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  OurTerminal& ours = *terminal;
  if (auto failed = ours.connect(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  Child openssh(ssh_argv(true));
  if (!openssh.started()) {
    state.SkipWithError("could not start ssh");
    return;
  }

  // For profiling our side alone: the OpenSSH runs are left out (its figures then
  // repeat ours).
  const bool ours_only = !env("KAVO_BENCH_OURS_ONLY").empty();
  std::vector<double> ours_rates, openssh_rates, pair_ratios;
  int round = 0;
  const std::size_t chunks_before = ours.chunks();
  // Our process's switches and futex calls while our cats run (OpenSSH's client, a
  // child that inherits the counters, sits idle then).
  std::int64_t our_switches = 0, our_futex = 0;
  auto our_cat = [&] {
    const auto before = counters.read();
    auto seconds = time_cat(ours, round);
    const auto after = counters.read();
    our_switches += after.switches - before.switches;
    our_futex += after.futex - before.futex;
    return seconds;
  };
  for (auto _ : state) {
    ++round;
    util::Result<double> our_time = util::err(std::string("not run")), their_time = util::err(std::string("not run"));
    if (ours_only) {
      our_time = our_cat();
      their_time = our_time;
    } else if (round % 2 == 1) {
      our_time = our_cat();
      their_time = time_cat(openssh, round);
    } else {
      their_time = time_cat(openssh, round);
      our_time = our_cat();
    }
    if (!our_time || !their_time) {
      const std::string why = !our_time ? "our session: " + our_time.error() + " (last event " + ours.last_event() + ")"
                                        : "ssh: " + their_time.error();
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*our_time);
    ours_rates.push_back(mib_per_s(*our_time));
    openssh_rates.push_back(mib_per_s(*their_time));
    pair_ratios.push_back(*their_time / *our_time);
  }
  openssh.write("exit\n");
  openssh.close_input();
  if (ours_rates.empty()) return;
  state.counters["ours_min"] = smallest(ours_rates);
  state.counters["ours_median"] = median(ours_rates);
  state.counters["openssh_min"] = smallest(openssh_rates);
  state.counters["openssh_median"] = median(openssh_rates);
  state.counters["ratio_of_medians"] = median(ours_rates) / median(openssh_rates);
  state.counters["ratio_pair_min"] = smallest(pair_ratios);
  state.counters["ratio_pair_median"] = median(pair_ratios);
  // Output events per cat: the per-chunk cost is paid this often.
  const auto chunks = static_cast<double>(ours.chunks() - chunks_before);
  state.counters["ours_chunks_per_cat"] = chunks / round;
  const auto counted = counters.read();
  state.counters["ours_switches_per_chunk"] = counted.switches >= 0 ? static_cast<double>(our_switches) / chunks : -1;
  state.counters["ours_futex_per_chunk"] = counted.futex >= 0 ? static_cast<double>(our_futex) / chunks : -1;
  state.counters["load_start"] = load_start;
  state.counters["load_end"] = bench_support::load_average();
}
BENCHMARK(BM_TerminalCat100MiB)->Iterations(8)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
