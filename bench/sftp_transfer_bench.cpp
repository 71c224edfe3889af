// SFTP transfer throughput: a 256 MiB file downloaded and uploaded through our session
// machinery (the application on a headless shell, driven through the transfer commands
// as the SSH window drives them, polling the queue's snapshot) and through OpenSSH's
// `sftp` and `scp`, against the same server; once on plain loopback and once through
// a TCP relay in this program that holds every chunk 5 ms in each direction (10 ms of
// round trip; the kernel here has no netem).
//
// Counters: MiB/s of each (median of the iterations) and ours / sftp per direction.
//
// Needs the sshd test peer (KAVO_TEST_SSH_*): run under scripts/test.sh's environment,
// then ninja -C build sftp_transfer_bench && ./build/bench/sftp_transfer_bench
// Files go to ~/kavo-bench-transfer on the server and are removed at the end.
//
// For profiling: --benchmark_filter=Loopback (or Delay) runs one case;
// KAVO_BENCH_SFTP_DOWN_ONLY=1 leaves out OpenSSH's uploads (ours still puts the file in
// place); KAVO_BENCH_SFTP_OURS_ONLY=1 leaves out OpenSSH's tools altogether; and with
// KAVO_BENCH_PERF_CONTROL=CTL_FIFO,ACK_FIFO the program tells a `perf record -D -1
// --control fifo:CTL_FIFO,ACK_FIFO` to record during our downloads only.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kWindow = "tool-ssh";
constexpr const char* kRemoteDir = "kavo-bench-transfer";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A TCP relay on 127.0.0.1 that delivers every chunk `delay` after it arrived, in
// each direction.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t upstream_port, std::chrono::milliseconds delay) : upstream_(upstream_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // Cuts the connections still open: a reader would otherwise wait for its peer's close
  // for ever (our session's socket may outlive the application it was closed with).
  ~DelayRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_thread_.join();
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : sockets_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    bool ended = false;
  };

  void accept_loop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstream_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      for (int fd : {client, server}) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockets_.push_back(fd);
      }
      direction(client, server);
      direction(server, client);
    }
  }
  void direction(int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    threads_.emplace_back([pipe, from, this] {
      std::string buf(256 * 1024, '\0');
      for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        std::lock_guard lock(pipe->mu);
        if (n <= 0) {
          pipe->ended = true;
          pipe->cv.notify_all();
          return;
        }
        pipe->chunks.emplace_back(Clock::now() + delay_, buf.substr(0, static_cast<std::size_t>(n)));
        pipe->cv.notify_all();
      }
    });
    threads_.emplace_back([pipe, to] {
      for (;;) {
        std::unique_lock lock(pipe->mu);
        pipe->cv.wait(lock, [&] { return !pipe->chunks.empty() || pipe->ended; });
        if (pipe->chunks.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        auto [due, data] = std::move(pipe->chunks.front());
        pipe->chunks.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(due);
        for (std::size_t at = 0; at < data.size();) {
          const ssize_t w = ::send(to, data.data() + at, data.size() - at, MSG_NOSIGNAL);
          if (w <= 0) return;
          at += static_cast<std::size_t>(w);
        }
      }
    });
  }

  std::uint16_t upstream_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  // Both touched only by the accepting thread until the destructor joined it.
  std::vector<std::thread> threads_;
  std::vector<int> sockets_;
};

std::vector<std::string> ssh_options(std::uint16_t port, const char* port_flag) {
  std::vector<std::string> argv;
  for (const char* o :
       {"BatchMode=yes", "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "LogLevel=ERROR"}) {
    argv.insert(argv.end(), {"-o", o});
  }
  argv.insert(argv.end(), {"-i", env("KAVO_TEST_SSH_KEY_ED25519"), port_flag, std::to_string(port)});
  return argv;
}

bool env_set(const char* name) { return !env(name).empty() && env(name) != "0"; }

// Turns a waiting `perf record --control` on and off, when KAVO_BENCH_PERF_CONTROL names
// its fifos.
void perf_control(const char* command) {
  const std::string fifos = env("KAVO_BENCH_PERF_CONTROL");
  const auto comma = fifos.find(',');
  if (comma == std::string::npos) return;
  std::ofstream(fifos.substr(0, comma)) << command << std::endl;
  std::ifstream ack(fifos.substr(comma + 1));
  std::string line;
  std::getline(ack, line);
}

std::string remote_user_host() { return env("KAVO_TEST_SSH_USER") + "@" + env("KAVO_TEST_SSH_HOST"); }

bool run_child(std::vector<std::string> argv, const std::string& input = "") {
  test_support::ChildProcess child(argv);
  if (!child.started()) return false;
  if (!input.empty()) child.write(input);
  child.close_input();
  while (!child.read_some(120s).empty()) {
  }
  auto status = child.wait_exit(300s);
  return status && *status == 0;
}

// Our application with one session to the server through `port`.
class OurSession {
 public:
  OurSession() : app_(test_support::memory_keychain(), {.windows = {kWindow}, .workers = 0}) {}
  std::string connect(std::uint16_t port) {
    Json profile = {{"id", util::Uuid::v4().to_string()},
                    {"name", "bench"},
                    {"host", env("KAVO_TEST_SSH_HOST")},
                    {"port", port},
                    {"username", env("KAVO_TEST_SSH_USER")},
                    {"auth", "password"},
                    {"credential_saved", false},
                    {"connect_timeout_ms", 5000u}};
    if (!call("ssh_save_connection", {{"connection", profile}}).ok()) return "save failed";
    auto id = call("ssh_connect", {{"connectionId", profile["id"]},
                                   {"temporarySecret", env("KAVO_TEST_SSH_PASSWORD")},
                                   {"saveCredential", false},
                                   {"cols", 80u},
                                   {"rows", 24u},
                                   {"eventChannel", {{"$channel", "bench"}}}});
    if (!id.ok()) return "connect failed";
    session_ = id.value;
    for (;;) {
      auto ev = app_.take_message("bench", 30s);
      if (!ev) return "no connected state";
      if ((*ev)["kind"] == "host_challenge") {
        call("ssh_decide_host_key", {{"challengeId", (*ev)["challenge"]["challenge_id"]}, {"decision", "once"}});
      } else if ((*ev)["kind"] == "state" && (*ev)["state"] == "connected") {
        break;
      } else if ((*ev)["kind"] == "output") {
        call("ssh_ack_output", {{"sessionId", session_}, {"sequence", (*ev)["sequence"]}});
      }
    }
    // The SFTP client opens beside the terminal.
    for (int i = 0; i < 400; ++i) {
      auto listed = call("ssh_list_directory", {{"sessionId", session_}, {"path", "~"}});
      if (listed.ok()) {
        home_ = listed.value["canonical_path"];
        return {};
      }
      std::this_thread::sleep_for(25ms);
    }
    return "sftp not ready";
  }
  const std::string& home() const { return home_; }

  // Seconds for one upload of `local` into `remote_dir`, or a negative value.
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
    return finish(ids.value[0], start);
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
    return finish(ids.value[0], start);
  }

 private:
  test_support::Answer call(const std::string& command, Json args) {
    return app_.call(kWindow, command, std::move(args));
  }
  // Polls the queue as the page does (more often, so the poll does not set the figure).
  double finish(const Json& id, Clock::time_point start) {
    for (;;) {
      auto tasks = call("ssh_transfer_snapshot", {{"sessionId", session_}});
      for (const auto& t : tasks.value) {
        if (t["id"] != id) continue;
        const std::string status = t["status"];
        if (status == "completed") return std::chrono::duration<double>(Clock::now() - start).count();
        if (status == "failed" || status == "cancelled" || status == "waiting_conflict") return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  test_support::TestApp app_;
  std::string session_;
  std::string home_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_case(benchmark::State& state, std::chrono::milliseconds delay) {
  if (env("KAVO_TEST_SSH_PORT").empty()) {
    state.SkipWithError("KAVO_TEST_SSH_* not set: run under scripts/test.sh's environment");
    return;
  }
  const auto sshd_port = static_cast<std::uint16_t>(std::stoi(env("KAVO_TEST_SSH_PORT")));
  std::optional<DelayRelay> relay;
  if (delay.count() > 0) relay.emplace(sshd_port, delay);
  const std::uint16_t port = relay ? relay->port() : sshd_port;

  test_support::TempDir dir;
  const fs::path source = dir.path() / "source.bin";
  {
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(source, std::ios::binary);
    for (std::size_t written = 0; written < kFileBytes; written += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  OurSession ours;
  if (auto failed = ours.connect(port); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const std::string remote = ours.home() + "/" + kRemoteDir;
  auto ssh = [&](const std::string& command) {
    auto argv = std::vector<std::string>{"ssh"};
    auto opts = ssh_options(port, "-p");
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(remote_user_host());
    argv.push_back(command);
    return run_child(argv);
  };
  auto seconds = [](auto f) {
    const auto start = Clock::now();
    const bool ok = f();
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1.0;
  };
  std::map<std::string, std::vector<double>> rates;
  auto record = [&](const std::string& key, double s) {
    if (s > 0) rates[key].push_back(kFileBytes / kMiB / s);
  };
  ssh("rm -rf " + std::string(kRemoteDir) + " && mkdir -p " + kRemoteDir);
  std::size_t round = 0;
  for (auto _ : state) {
    const std::string tag = std::to_string(round++);
    ssh("rm -f " + std::string(kRemoteDir) + "/*");
    // Upload: ours, then sftp and scp of the same file to other names.
    const double ours_up = ours.upload(source, remote);
    record("ours_up", ours_up);
    state.SetIterationTime(ours_up > 0 ? ours_up : 1);
    const bool theirs = !env_set("KAVO_BENCH_SFTP_OURS_ONLY");
    const bool theirs_up = theirs && !env_set("KAVO_BENCH_SFTP_DOWN_ONLY");
    auto sftp_argv = std::vector<std::string>{"sftp", "-b", "-"};
    auto sftp_opts = ssh_options(port, "-P");
    sftp_argv.insert(sftp_argv.end(), sftp_opts.begin(), sftp_opts.end());
    sftp_argv.push_back(remote_user_host());
    if (theirs_up) {
      record("sftp_up", seconds([&] {
               return run_child(sftp_argv, "put " + source.string() + " " + remote + "/sftp.bin\n");
             }));
    }
    auto scp_argv = std::vector<std::string>{"scp", "-q"};
    scp_argv.insert(scp_argv.end(), sftp_opts.begin(), sftp_opts.end());
    auto scp_up = scp_argv;
    scp_up.push_back(source.string());
    scp_up.push_back(remote_user_host() + ":" + remote + "/scp.bin");
    if (theirs_up) record("scp_up", seconds([&] { return run_child(scp_up); }));

    // Download the uploaded file back, each into a fresh local folder.
    const fs::path down = dir.path() / ("down-" + tag);
    fs::create_directories(down);
    perf_control("enable");
    record("ours_down", ours.download(remote, "source.bin", down));
    perf_control("disable");
    if (theirs) {
      record("sftp_down", seconds([&] {
               return run_child(sftp_argv, "get " + remote + "/source.bin " + (down / "sftp.bin").string() + "\n");
             }));
      auto scp_down = scp_argv;
      scp_down.push_back(remote_user_host() + ":" + remote + "/source.bin");
      scp_down.push_back((down / "scp.bin").string());
      record("scp_down", seconds([&] { return run_child(scp_down); }));
    }
    fs::remove_all(down);
  }
  ssh("rm -rf " + std::string(kRemoteDir));
  for (const auto& [key, values] : rates) state.counters[key + "_MiBps"] = median(values);
  if (median(rates["sftp_up"]) > 0) state.counters["up_vs_sftp"] = median(rates["ours_up"]) / median(rates["sftp_up"]);
  if (median(rates["sftp_down"]) > 0) {
    state.counters["down_vs_sftp"] = median(rates["ours_down"]) / median(rates["sftp_down"]);
  }
}

void BM_Transfer256MiBLoopback(benchmark::State& state) { run_case(state, 0ms); }
void BM_Transfer256MiBDelay5ms(benchmark::State& state) { run_case(state, 5ms); }

BENCHMARK(BM_Transfer256MiBLoopback)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer256MiBDelay5ms)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
