// SFTP transfers, ours against OpenSSH's `sftp`, on the same server and the same link:
// the application on a headless shell driven through the transfer commands as the SSH
// window drives them (polling the queue's snapshot), and one long-lived `sftp -b -`
// process. Both sessions are open before the first run, so start, key exchange and
// login fall outside every figure. An `sftp` run is timed from writing its command to
// the answer of a `pwd` written behind it (a no-op that `sftp` answers from memory once
// the command is done); ours from the start command to the snapshot that shows the
// whole batch completed.
//
// Runs are paired, the side that goes first alternating (A B B A ...); each case
// reports the minimum and the median of the pair ratios (sftp's time / ours: above 1
// means ours is faster) and the load average before and after.
//
// Cases: a 256 MiB file and a tree of 2,000 files of 1 KiB (20 folders), up and down,
// on plain loopback and through a TCP relay in this program that holds every chunk
// 5 ms in each direction (10 ms of round trip; the kernel here has no netem); a 3 MiB
// file up and down through the relay capped at 48 KiB/s each way; and the peak memory
// over one upload batch of 9,999 files of 1 KiB, ours (the application as a process of
// its own, kavo-invoke) against sftp's (with its ssh).
//
// Needs the sshd test peer (KAVO_TEST_SSH_*): run under scripts/test.sh's environment,
// then ninja -C build sftp_transfer_bench && ./build/bench/sftp_transfer_bench
// (--benchmark_filter=Tree for one kind of case). Files go to ~/kavo-bench-transfer on
// the server and are removed at the end. KAVO_BENCH_SFTP_PAIRS sets the pairs per case
// (at least 8), KAVO_BENCH_SFTP_SLOW_BYTES the size of the slow-link file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sched_counters.hpp"
#include "support/child_process.hpp"
#include "support/link_relay.hpp"
#include "support/sshd_peer.hpp"
#include "support/sshd_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kWindow = "tool-ssh";
// Each case has a folder of its own below the account's home, so that cases run by two
// bench processes at once (the slow-link ones, which mostly wait) do not meet.
std::string remote_dir_of(const std::string& case_name) { return "kavo-bench-transfer-" + case_name; }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const std::string v = env(name);
  return v.empty() ? fallback : static_cast<std::size_t>(std::stoull(v));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A number field ("VmHWM:", "voluntary_ctxt_switches:") of a /proc status file.
double status_field(const std::string& file, std::string_view field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  return 0;
}

// Peak resident memory of a process since the last reset, in MiB.
double peak_rss_mib(const std::string& pid = "self") {
  return status_field("/proc/" + pid + "/status", "VmHWM:") / 1024.0;
}
void reset_peak_rss(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// Context switches (voluntary and not) of every thread of another process so far (ours
// are counted by SchedCounters, with the futex calls).
double context_switches(const std::string& pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    const std::string status = (task.path() / "status").string();
    sum += status_field(status, "voluntary_ctxt_switches:") + status_field(status, "nonvoluntary_ctxt_switches:");
  }
  return sum;
}

// The process and its children (`sftp` and the `ssh` it runs).
std::vector<std::string> with_children(pid_t pid) {
  std::vector<std::string> out{std::to_string(pid)};
  std::ifstream in("/proc/" + out[0] + "/task/" + out[0] + "/children");
  for (std::string child; in >> child;) out.push_back(child);
  return out;
}

std::vector<std::string> ssh_options(std::uint16_t port, const char* port_flag) {
  std::vector<std::string> argv;
  for (const char* o :
       {"BatchMode=yes", "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "LogLevel=ERROR"}) {
    argv.insert(argv.end(), {"-o", o});
  }
  argv.insert(argv.end(), {"-i", env("KAVO_TEST_SSH_KEY_ED25519"), port_flag, std::to_string(port)});
  return argv;
}

std::string remote_user_host() { return env("KAVO_TEST_SSH_USER") + "@" + env("KAVO_TEST_SSH_HOST"); }

// A shell command on the server (set-up and clean-up, outside every figure).
bool ssh(std::uint16_t port, const std::string& command) {
  auto argv = std::vector<std::string>{"ssh"};
  auto opts = ssh_options(port, "-p");
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back(remote_user_host());
  argv.push_back(command);
  test_support::ChildProcess child(argv);
  if (!child.started()) return false;
  child.close_input();
  while (!child.read_some(120s).empty()) {
  }
  auto status = child.wait_exit(300s);
  return status && *status == 0;
}

// One `sftp -b -` for the whole case.
class OpenSshSftp {
 public:
  explicit OpenSshSftp(std::uint16_t port) {
    auto argv = std::vector<std::string>{"sftp", "-b", "-"};
    auto opts = ssh_options(port, "-P");
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(remote_user_host());
    child_.emplace(argv);
  }
  // Logged in once a first `pwd` is answered.
  bool ready() { return child_->started() && run("") >= 0; }
  // `sftp` and its `ssh`.
  std::vector<std::string> pids() const { return with_children(child_->pid()); }
  double context_switches() const {
    double sum = 0;
    for (const auto& pid : pids()) sum += ::context_switches(pid);
    return sum;
  }
  void reset_peak_rss() const {
    for (const auto& pid : pids()) ::reset_peak_rss(pid);
  }
  // The peak memory of both processes together, in MiB.
  double peak_rss_mib() const {
    double sum = 0;
    for (const auto& pid : pids()) sum += ::peak_rss_mib(pid);
    return sum;
  }
  // Seconds from writing `command` to the answer of the `pwd` behind it; negative when
  // `sftp` ended (batch mode ends at the first failed command). Exactly one `pwd` per
  // call: an answer left over would end the next call before its command ran.
  double run(const std::string& command) {
    const auto start = Clock::now();
    if (!child_->write(command.empty() ? "pwd\n" : command + "\npwd\n")) return -1;
    for (;;) {
      const auto at = seen_.find("Remote working directory:");
      if (at != std::string::npos && seen_.find('\n', at) != std::string::npos) {
        seen_.clear();
        return std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::string more = child_->read_some(600s);
      if (more.empty()) return -1;
      seen_ += more;
    }
  }

 private:
  std::optional<test_support::ChildProcess> child_;
  std::string seen_;
};

// Our application with one session to the server through `port`.
class OurSession {
 public:
  OurSession() : app_(test_support::memory_keychain(), {.windows = {kWindow}, .workers = 0}) {}
  std::string connect(std::uint16_t port) {
    auto session = test_support::connect_sshd_session(app_, port, "bench");
    session_ = session.id;
    home_ = session.home;
    return session.failure;
  }
  const std::string& home() const { return home_; }

  // Seconds for uploading `local` (a file or a folder) into `remote_dir`, or a negative
  // value.
  double upload(const fs::path& local, const std::string& remote_dir) {
    auto sel = call("ssh_select_local_upload", {{"sessionId", session_},
                                                {"directory", local.parent_path().string()},
                                                {"names", {local.filename().string()}}});
    if (!sel.ok()) return -1;
    const auto start = Clock::now();
    auto ids = call("ssh_start_transfer", {{"sessionId", session_},
                                           {"selectionId", sel.value},
                                           {"remoteDirectory", remote_dir},
                                           {"remoteNames", Json::array()}});
    if (!ids.ok()) return -1;
    return finish(ids.value, start);
  }
  double download(const std::string& remote_dir, const std::string& name, const fs::path& local_dir) {
    auto sel = call("ssh_select_local_download_directory",
                    {{"sessionId", session_}, {"directory", local_dir.string()}});
    if (!sel.ok()) return -1;
    const auto start = Clock::now();
    auto ids = call("ssh_start_transfer", {{"sessionId", session_},
                                           {"selectionId", sel.value},
                                           {"remoteDirectory", remote_dir},
                                           {"remoteNames", {name}}});
    if (!ids.ok()) return -1;
    return finish(ids.value, start);
  }

 private:
  test_support::Answer call(const std::string& command, Json args) {
    return app_.call(kWindow, command, std::move(args));
  }
  // Polls the queue as the page does (more often, so the poll does not set the figure)
  // until no task of the batch is active; the table keeps only the newest 100 ended
  // tasks, so a task that is gone has ended too. A batch's snapshot of thousands of
  // tasks takes milliseconds of the session's thread, so a batch is polled every 50 ms
  // (the page: every 500 ms), a single file every 5 ms.
  double finish(const Json& ids, Clock::time_point start) {
    std::set<std::string> batch;
    for (const auto& id : ids) batch.insert(id.get<std::string>());
    for (;;) {
      auto tasks = call("ssh_transfer_snapshot", {{"sessionId", session_}});
      bool active = false;
      for (const auto& t : tasks.value) {
        if (batch.count(t["id"].get<std::string>()) == 0) continue;
        const std::string status = t["status"];
        if (status == "failed" || status == "cancelled" || status == "waiting_conflict") return -1;
        if (status != "completed") active = true;
      }
      if (!active) return std::chrono::duration<double>(Clock::now() - start).count();
      std::this_thread::sleep_for(batch.size() > 1 ? 50ms : 5ms);
    }
  }

  test_support::TestApp app_;
  std::string session_;
  std::string home_;
};

// The application as a process of its own: `kavo-invoke --batch`, driven with the
// window's commands as JSON lines, so that its memory is the application's alone.
class InvokedApp {
 public:
  explicit InvokedApp(const fs::path& data_dir)
      : child_({KAVO_INVOKE_PATH, "--window", kWindow, "--batch"}, test_support::environment_with_data_in(data_dir)) {}

  std::string pid() const { return std::to_string(child_.pid()); }

  // Connects a session as the window does (profile, connect, host key once, the SFTP
  // client ready); an empty text on success.
  std::string connect(std::uint16_t port) {
    auto saved = call("ssh_save_connection", {{"connection", test_support::sshd_profile("bench", port)}});
    if (!saved) return "saving the profile failed";
    auto connected = call("ssh_connect", {{"connectionId", (*saved)["id"]},
                                          {"temporarySecret", env("KAVO_TEST_SSH_PASSWORD")},
                                          {"saveCredential", false},
                                          {"cols", 80},
                                          {"rows", 24},
                                          {"eventChannel", {{"$channel", "term"}}}});
    if (!connected) return "ssh_connect failed";
    session_ = connected->get<std::string>();
    auto challenge = wait_message("host_challenge");
    if (!challenge) return "no host-key question";
    if (!call("ssh_decide_host_key", {{"challengeId", (*challenge)["challenge"]["challenge_id"]}, {"decision", "once"}})) {
      return "ssh_decide_host_key failed";
    }
    for (int i = 0; i < 400; ++i) {
      auto listed = call("ssh_list_directory", {{"sessionId", session_}, {"path", "~"}}, true);
      if (listed) {
        home_ = (*listed)["canonical_path"];
        return {};
      }
      std::this_thread::sleep_for(25ms);
    }
    return "the SFTP client did not become ready";
  }
  const std::string& home() const { return home_; }

  // Seconds for uploading `local` into `remote_dir`, polling the queue as the page does
  // (every 500 ms) until the batch has ended; negative on a failure.
  double upload(const fs::path& local, const std::string& remote_dir) {
    auto sel = call("ssh_select_local_upload", {{"sessionId", session_},
                                                {"directory", local.parent_path().string()},
                                                {"names", {local.filename().string()}}});
    if (!sel) return -1;
    const auto start = Clock::now();
    auto ids = call("ssh_start_transfer", {{"sessionId", session_},
                                           {"selectionId", *sel},
                                           {"remoteDirectory", remote_dir},
                                           {"remoteNames", Json::array()}});
    if (!ids) return -1;
    std::set<std::string> batch;
    for (const auto& id : *ids) batch.insert(id.get<std::string>());
    for (;;) {
      std::this_thread::sleep_for(500ms);
      auto tasks = call("ssh_transfer_snapshot", {{"sessionId", session_}});
      if (!tasks) return -1;
      bool active = false;
      for (const auto& t : *tasks) {
        if (batch.count(t["id"].get<std::string>()) == 0) continue;
        const std::string status = t["status"];
        if (status == "failed" || status == "cancelled" || status == "waiting_conflict") {
          std::fprintf(stderr, "a task ended %s: %s\n", status.c_str(), t.dump().c_str());
          return -1;
        }
        if (status != "completed") active = true;
      }
      if (!active) return std::chrono::duration<double>(Clock::now() - start).count();
    }
  }

 private:
  // The value of a call that succeeded; none otherwise (quietly with `quiet`).
  std::optional<Json> call(const std::string& cmd, Json args, bool quiet = false) {
    const int id = next_id_++;
    Json line = Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", kWindow}};
    if (!child_.write(util::dump_compact(line) + "\n")) return std::nullopt;
    for (;;) {
      auto next = read_line();
      if (!next) return std::nullopt;
      if (next->contains("channel")) {
        messages_.push_back(std::move((*next)["message"]));
        continue;
      }
      if (!next->contains("id") || (*next)["id"] != id) continue;
      if ((*next)["ok"] != true) {
        if (!quiet) std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), (*next)["value"].dump().c_str());
        return std::nullopt;
      }
      return std::move((*next)["value"]);
    }
  }
  std::optional<Json> wait_message(const std::string& kind) {
    for (std::size_t seen = 0;;) {
      for (; seen < messages_.size(); ++seen) {
        if (messages_[seen].value("kind", "") == kind) return messages_[seen];
      }
      auto next = read_line();
      if (!next) return std::nullopt;
      if (next->contains("channel")) messages_.push_back(std::move((*next)["message"]));
    }
  }
  std::optional<Json> read_line() {
    for (;;) {
      if (const auto end = partial_.find('\n'); end != std::string::npos) {
        Json parsed = Json::parse(std::string_view(partial_).substr(0, end), nullptr, false);
        partial_.erase(0, end + 1);
        if (parsed.is_discarded()) continue;
        return parsed;
      }
      std::string more = child_.read_some(120s);
      if (more.empty()) return std::nullopt;
      partial_ += more;
    }
  }

  test_support::ChildProcess child_;
  int next_id_ = 1;
  std::string partial_;
  std::vector<Json> messages_;
  std::string session_;
  std::string home_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void write_random(const fs::path& path, std::size_t bytes, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block((std::min<std::size_t>(bytes, 1 << 20) + 7) / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < bytes;) {
    for (auto& w : block) w = gen();
    const std::size_t n = std::min(bytes - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// 2,000 files of 1 KiB in 20 folders below `root`.
void write_tree(const fs::path& root, std::size_t folders, std::size_t files_per_folder) {
  for (std::size_t d = 0; d < folders; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (std::size_t f = 0; f < files_per_folder; ++f) {
      write_random(dir / ("f" + std::to_string(f)), 1024, static_cast<unsigned>(d * 1000 + f));
    }
  }
}

struct Link {
  std::chrono::milliseconds delay{0};
  std::uint64_t rate = 0;
};

// One case: the same payload up and then down, ours and sftp's in alternating pairs.
void run_case(benchmark::State& state, const std::string& case_name, Link link, bool tree, std::size_t file_bytes) {
  if (env("KAVO_TEST_SSH_PORT").empty()) {
    state.SkipWithError("KAVO_TEST_SSH_* not set: run under scripts/test.sh's environment");
    return;
  }
  const auto sshd_port = static_cast<std::uint16_t>(std::stoi(env("KAVO_TEST_SSH_PORT")));
  std::optional<test_support::LinkRelay> relay;
  if (link.delay.count() > 0 || link.rate > 0) relay.emplace(sshd_port, link.delay, link.rate);
  const std::uint16_t port = relay ? relay->port() : sshd_port;
  const std::size_t pairs = std::max<std::size_t>(8, env_size("KAVO_BENCH_SFTP_PAIRS", 8));
  const std::string case_dir = remote_dir_of(case_name);

  test_support::TempDir dir;
  const std::string name = tree ? "tree" : "payload.bin";
  const fs::path source = dir.path() / name;
  if (tree) {
    write_tree(source, 20, 100);
  } else {
    write_random(source, file_bytes, 1);
  }
  // Set-up outside the figures, over the direct port.
  ssh(sshd_port, "rm -rf " + case_dir + " && mkdir -p " + case_dir);
  // Opened before our application starts its threads, which inherit them.
  bench_support::SchedCounters counters;
  OurSession ours;
  if (auto failed = ours.connect(port); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  OpenSshSftp theirs(port);
  if (!theirs.ready()) {
    state.SkipWithError("sftp did not start");
    return;
  }
  const std::string remote = ours.home() + "/" + case_dir;
  const std::string recursive = tree ? "-r " : "";
  // Both download the payload uploaded once up front.
  const std::string seed_dir = remote + "/seed";
  ssh(sshd_port, "mkdir -p " + case_dir + "/seed");
  if (ours.upload(source, seed_dir) < 0) {
    state.SkipWithError("seeding the server failed");
    return;
  }

  const std::string load_before = load_average();
  std::map<std::string, std::vector<double>> ratios, ours_s, theirs_s, switches_ours, futex_ours, switches_theirs;
  bool counted = false, futex_counted = false;
  bool failed = false;
  for (auto _ : state) {
    for (std::size_t i = 0; i < pairs && !failed; ++i) {
      const std::string tag = std::to_string(i);
      const std::string up_ours = remote + "/up-ours-" + tag;
      const std::string up_theirs = remote + "/up-sftp-" + tag;
      const fs::path down_ours = dir.path() / ("down-ours-" + tag);
      const fs::path down_theirs = dir.path() / ("down-sftp-" + tag);
      fs::create_directories(down_ours);
      fs::create_directories(down_theirs);
      ssh(sshd_port, "mkdir -p " + case_dir + "/up-sftp-" + tag);
      auto timed = [&](bool ours_side, bool up) {
        const std::string key = up ? "up" : "down";
        if (ours_side) {
          const auto before = counters.read();
          const double t = up ? ours.upload(source, up_ours) : ours.download(seed_dir, name, down_ours);
          const auto after = counters.read();
          switches_ours[key].push_back(static_cast<double>(after.switches - before.switches));
          futex_ours[key].push_back(static_cast<double>(after.futex - before.futex));
          counted = after.switches >= 0;
          futex_counted = after.futex >= 0;
          return t;
        }
        const double before = theirs.context_switches();
        const double t = up ? theirs.run("put " + recursive + source.string() + " " + up_theirs + "/" + name)
                            : theirs.run("get " + recursive + seed_dir + "/" + name + " " + (down_theirs / name).string());
        switches_theirs[key].push_back(theirs.context_switches() - before);
        return t;
      };
      for (bool up : {true, false}) {
        const bool ours_first = i % 2 == 0;
        const double first = timed(ours_first, up);
        const double second = timed(!ours_first, up);
        const double o = ours_first ? first : second;
        const double t = ours_first ? second : first;
        if (o <= 0 || t <= 0) {
          failed = true;
          break;
        }
        const std::string key = up ? "up" : "down";
        ratios[key].push_back(t / o);
        ours_s[key].push_back(o);
        theirs_s[key].push_back(t);
      }
      fs::remove_all(down_ours);
      fs::remove_all(down_theirs);
      ssh(sshd_port, "rm -rf " + case_dir + "/up-*");
    }
    state.SetIterationTime(1);
  }
  ssh(sshd_port, "rm -rf " + case_dir);
  if (failed) {
    state.SkipWithError("a transfer failed");
    return;
  }
  const double payload_mib = tree ? 2000 * 1024 / kMiB : static_cast<double>(file_bytes) / kMiB;
  for (const auto& [key, values] : ratios) {
    state.counters[key + "_ratio_min"] = *std::min_element(values.begin(), values.end());
    state.counters[key + "_ratio_median"] = median(values);
    state.counters[key + "_ours_s"] = median(ours_s[key]);
    state.counters[key + "_sftp_s"] = median(theirs_s[key]);
    if (!tree) state.counters[key + "_ours_MiBps"] = payload_mib / median(ours_s[key]);
    // Per file: ours counts every thread of this process (the poll of the queue too),
    // sftp's its own process and its ssh; the server's side is in neither.
    const double files = tree ? 2000 : 1;
    if (counted) state.counters[key + "_switches_ours"] = median(switches_ours[key]) / files;
    if (futex_counted) state.counters[key + "_futex_ours"] = median(futex_ours[key]) / files;
    state.counters[key + "_switches_sftp"] = median(switches_theirs[key]) / files;
  }
  state.SetLabel("pairs " + std::to_string(pairs) + ", load " + load_before + " -> " + load_average());
}

// Peak memory over one upload batch of 9,999 files of 1 KiB into one folder: ours (a
// fresh kavo-invoke process per run, connected, its peak reset just before the batch,
// the queue polled every 500 ms as the page polls it) and sftp's (`sftp` and its `ssh`
// together, reset just before its run), in alternating pairs like the other cases.
void BM_PeakMemory9999Files(benchmark::State& state) {
  const std::string case_dir = remote_dir_of("memory");
  if (env("KAVO_TEST_SSH_PORT").empty()) {
    state.SkipWithError("KAVO_TEST_SSH_* not set: run under scripts/test.sh's environment");
    return;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(env("KAVO_TEST_SSH_PORT")));
  const std::size_t pairs = std::max<std::size_t>(8, env_size("KAVO_BENCH_SFTP_PAIRS", 8));
  test_support::TempDir dir;
  const fs::path source = dir.path() / "many";
  write_tree(source, 1, 9999);
  ssh(port, "rm -rf " + case_dir + " && mkdir -p " + case_dir);
  OpenSshSftp theirs(port);
  if (!theirs.ready()) {
    state.SkipWithError("sftp did not start");
    return;
  }
  const std::string load_before = load_average();
  std::vector<double> ours_mib, theirs_mib, rest_mib, memory_ratios, time_ratios;
  bool failed = false;
  for (auto _ : state) {
    for (std::size_t i = 0; i < pairs && !failed; ++i) {
      const std::string tag = std::to_string(i);
      ssh(port, "mkdir -p " + case_dir + "/up-sftp-" + tag);
      double o_s = 0, o_mib = 0, t_s = 0, t_mib = 0;
      auto run_ours = [&] {
        test_support::TempDir data;
        InvokedApp ours(data.path());
        if (auto refused = ours.connect(port); !refused.empty()) {
          std::fprintf(stderr, "connect: %s\n", refused.c_str());
          return;
        }
        rest_mib.push_back(status_field("/proc/" + ours.pid() + "/status", "VmRSS:") / 1024.0);
        reset_peak_rss(ours.pid());
        o_s = ours.upload(source / "d0", ours.home() + "/" + case_dir + "/up-ours-" + tag);
        o_mib = peak_rss_mib(ours.pid());
      };
      auto run_theirs = [&] {
        theirs.reset_peak_rss();
        t_s = theirs.run("put -r " + (source / "d0").string() + " " + case_dir + "/up-sftp-" + tag + "/d0");
        t_mib = theirs.peak_rss_mib();
      };
      if (i % 2 == 0) {
        run_ours();
        run_theirs();
      } else {
        run_theirs();
        run_ours();
      }
      if (o_s <= 0 || t_s <= 0) {
        std::fprintf(stderr, "pair %zu: ours %.2f s, sftp %.2f s\n", i, o_s, t_s);
        failed = true;
      }
      ours_mib.push_back(o_mib);
      theirs_mib.push_back(t_mib);
      memory_ratios.push_back(o_mib / t_mib);
      time_ratios.push_back(t_s / o_s);
      ssh(port, "rm -rf " + case_dir + "/up-*");
    }
    state.SetIterationTime(1);
  }
  ssh(port, "rm -rf " + case_dir);
  if (failed) {
    state.SkipWithError("an upload failed");
    return;
  }
  state.counters["ours_peak_MiB_median"] = median(ours_mib);
  state.counters["ours_peak_MiB_max"] = *std::max_element(ours_mib.begin(), ours_mib.end());
  state.counters["ours_at_rest_MiB"] = median(rest_mib);
  state.counters["sftp_peak_MiB_median"] = median(theirs_mib);
  // Ours / sftp's (below 1: ours holds less).
  state.counters["memory_ratio_min"] = *std::min_element(memory_ratios.begin(), memory_ratios.end());
  state.counters["memory_ratio_median"] = median(memory_ratios);
  // sftp's time / ours (above 1: ours is faster; ours polls every 500 ms like the page).
  state.counters["time_ratio_min"] = *std::min_element(time_ratios.begin(), time_ratios.end());
  state.counters["time_ratio_median"] = median(time_ratios);
  state.SetLabel("pairs " + std::to_string(pairs) + ", load " + load_before + " -> " + load_average());
}

void BM_File256MiBLoopback(benchmark::State& state) { run_case(state, "file-loopback", {}, false, 256u << 20); }
void BM_File256MiB10msRoundTrip(benchmark::State& state) { run_case(state, "file-10ms", {5ms, 0}, false, 256u << 20); }
void BM_Tree2000FilesLoopback(benchmark::State& state) { run_case(state, "tree-loopback", {}, true, 0); }
void BM_Tree2000Files10msRoundTrip(benchmark::State& state) { run_case(state, "tree-10ms", {5ms, 0}, true, 0); }
void BM_File3MiBAt48KiBps(benchmark::State& state) {
  run_case(state, "slow-link", {1ms, 48 * 1024}, false, env_size("KAVO_BENCH_SFTP_SLOW_BYTES", 3u << 20));
}

BENCHMARK(BM_File256MiBLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_File256MiB10msRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Tree2000FilesLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Tree2000Files10msRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_File3MiBAt48KiBps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PeakMemory9999Files)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
