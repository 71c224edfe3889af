// The decrypting capture proxy against mitmdump (Debian's mitmproxy) on the same TLS
// origin: 500 GETs over one tunnel; 200 new tunnels of one GET each; and 200 tunnels
// of one GET with "Connection: close", where the origin closes its connection after
// the answer, so that each tunnel costs both proxies two TLS handshakes (one with the
// client, one with the origin). Each proxy runs as a child process of its own: ours is
// this program started again with KAVO_BENCH_PROXY_CHILD set, the engine on the
// application's runtime; mitmdump is run quiet. The client and the origin live here
// and are not measured.
//
// Each iteration is a pair: both proxies started, given the workload and ended, in
// alternating order so that a machine busy with something else weighs on both alike.
// Counters (eight pairs per scenario):
//   ours_cpu_s / mitm_cpu_s     median CPU (user + system) of each proxy during the
//                               workload only: the sum of its threads' run time
//                               (/proc/PID/task/*/schedstat) before and after
//   cpu_ratio_min / _median     min and median of the pairs' CPU ratios ours/mitmdump
//   ours_peak_mib / mitm_peak_mib  median peak resident memory, the child's own
//                               VmHWM read just before it ends (wait4's ru_maxrss
//                               would count the memory of this process that the child
//                               had before exec)
//   peak_ratio_median           median of the pairs' peak memory ratios
//   ours_life_cpu_s / mitm_life_cpu_s  median CPU from start to exit (wait4)
//   load_start / load_end       the one-minute load average
//   floor_cpu_s, floor_ratio_median, ours_over_floor_median  ("Connection: close" only)
//                               the same for the bare relay of bare_tls_relay.hpp: what
//                               the TLS and TCP work of a tunnel costs with nothing else
//                               around it, run in the same rounds
// The iteration time is our workload's wall time. Needs mitmdump (scripts/bench.sh
// installs it) and openssl.
//
// KAVO_BENCH_PROXY_WRAP names a program our proxy child is started under, with the
// child's own command line as its arguments (a script that runs a profiler, say); the
// CPU and memory figures are then the wrapper's and mean nothing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <optional>

#include "bare_tls_relay.hpp"
#include "capture/capture_peers.hpp"
#include "child_usage.hpp"
#include "pair_stats.hpp"
#include "sched_counters.hpp"
#include "mitm/ca.hpp"
#include "mitm/engine.hpp"
#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr const char* kChildVariable = "KAVO_BENCH_PROXY_CHILD";
constexpr const char* kBareRelayVariable = "KAVO_BENCH_BARE_RELAY_CHILD";
constexpr const char* kPath = "/echo";

// ---- the child: our engine as the application runs it -----------------------------

// Arguments in the environment: "CA_DIR\nORIGIN_CA_FILE". Prints the port, serves until
// standard input ends, then stops the engine and exits.
int run_engine_child(const std::string& paths) {
  const auto newline = paths.find('\n');
  auto ca = mitm::ensure_ca(paths.substr(0, newline));
  if (!ca) {
    std::cerr << ca.error() << "\n";
    return 1;
  }
  // One worker per core and the blocking pool, as the application has them, unless
  // KAVO_BENCH_PROXY_WORKERS says otherwise.
  const char* workers = std::getenv("KAVO_BENCH_PROXY_WORKERS");
  platform::Runtime runtime(workers ? static_cast<unsigned>(std::atoi(workers)) : 0);
  tcp::acceptor listener(runtime.executor(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  auto events = std::make_shared<state::CaptureEventList>();
  auto [stop_sender, stop_receiver] = platform::OneShot<std::monostate>::make();
  mitm::EngineOptions options{ca->key_pem, ca->cert_pem, capture_test::read_file(paths.substr(newline + 1))};
  auto task = [&runtime, listener = std::make_shared<tcp::acceptor>(std::move(listener)), events,
               receiver = std::make_shared<decltype(stop_receiver)>(std::move(stop_receiver)),
               options = std::move(options)]() mutable -> net::awaitable<void> {
    co_await mitm::run(runtime, std::move(*listener), events, std::move(*receiver), std::move(options));
  };
  runtime.spawn("https-capture", std::move(task));
  std::cout << port << std::endl;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  stop_sender.send(std::monostate{});
  runtime.shutdown();
  return 0;
}

// ---- the parent's side ----------------------------------------------------------------

// The run time of every thread of `pid` so far, in seconds.
double thread_run_time(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// The peak resident memory of `pid` so far (its VmHWM), in MiB; 0 when unknown.
double peak_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

bool port_open(std::uint16_t port) {
  net::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::uint16_t unused_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A proxy child with standard input and output on pipes.
class ProxyChild {
 public:
  ProxyChild(const std::vector<std::string>& argv, const std::string& child_spec,
             const char* child_variable = kChildVariable) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      if (!child_spec.empty()) ::setenv(child_variable, child_spec.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ProxyChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }
  pid_t pid() const { return pid_; }
  // The first line the child printed.
  std::string first_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Ends the child (closes its input, and sends `signal` when not 0) and answers its usage.
  bench_support::ChildUsage finish(int signal) {
    ::close(stdin_);
    stdin_ = -1;
    if (signal != 0) ::kill(pid_, signal);
    int status = 0;
    rusage usage{};
    bench_support::ChildUsage u;
    if (::wait4(pid_, &status, 0, &usage) != pid_) return u;
    reaped_ = true;
    u = bench_support::cpu_and_peak(usage);
    u.ok = WIFEXITED(status) || WIFSIGNALED(status);
    return u;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool reaped_ = false;
};

// The client: CONNECT, TLS (SNI "localhost", no verification: only the proxy is under
// test), then `gets` GETs, keep-alive unless `close` (then the one GET asks the origin
// to close).
bool tunnel(std::uint16_t proxy, std::uint16_t origin, int gets, bool close) {
  net::io_context io;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_verify_mode(net::ssl::verify_none);
  beast::ssl_stream<tcp::socket> stream(io, tls);
  beast::error_code ec;
  stream.next_layer().connect({net::ip::make_address("127.0.0.1"), proxy}, ec);
  if (ec) return false;
  const std::string authority = "localhost:" + std::to_string(origin);
  net::write(stream.next_layer(), net::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"),
             ec);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);
  http::read_header(stream.next_layer(), buffer, answer, ec);
  if (ec || answer.get().result_int() != 200) return false;
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.handshake(net::ssl::stream_base::client, ec);
  if (ec) return false;
  for (int i = 0; i < gets; ++i) {
    http::request<http::empty_body> req{http::verb::get, kPath, 11};
    req.set(http::field::host, authority);
    if (close) req.set(http::field::connection, "close");
    http::write(stream, req, ec);
    if (ec) return false;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec || res.result_int() != 200 || res.body().empty()) return false;
  }
  stream.shutdown(ec);
  return true;
}

struct Scenario {
  int tunnels;
  int gets_per_tunnel;
  bool close;
};

// The origin and the throw-away CA files, made once.
struct Setup {
  test_support::TempDir dir;
  capture_test::TestCa origin_ca{dir.path()};
  capture_test::Origin origin{&origin_ca};
};
Setup& setup() {
  static Setup s;
  return s;
}

enum class Proxy { kOurs, kMitmdump, kBareRelay };

struct Run {
  bool ok = false;
  std::string failure;
  double wall_s = 0, cpu_s = 0, life_cpu_s = 0, peak_mib = 0;
};

// Starts one proxy, runs the scenario through it and ends it.
Run run_proxy(Proxy which, const Scenario& scenario) {
  auto& s = setup();
  Run r;
  std::uint16_t port = 0;
  std::optional<ProxyChild> child;
  const std::string child_spec = (s.dir.path() / "our-ca").string() + "\n" + s.origin_ca.ca_cert.string();
  if (which == Proxy::kOurs) {
    std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe").string()};
    if (const char* wrap = std::getenv("KAVO_BENCH_PROXY_WRAP")) argv.insert(argv.begin(), wrap);
    child.emplace(argv, child_spec);
    port = static_cast<std::uint16_t>(std::atoi(child->first_line().c_str()));
  } else if (which == Proxy::kBareRelay) {
    child.emplace(std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string()}, child_spec,
                  kBareRelayVariable);
    port = static_cast<std::uint16_t>(std::atoi(child->first_line().c_str()));
  } else {
    port = unused_port();
    child.emplace(std::vector<std::string>{"mitmdump", "-q", "--listen-host", "127.0.0.1", "--listen-port",
                                           std::to_string(port), "--set",
                                           "confdir=" + (s.dir.path() / "mitmproxy").string(), "--set",
                                           "ssl_verify_upstream_trusted_ca=" + s.origin_ca.ca_cert.string()},
                  "");
  }
  for (int i = 0; i < 600 && (port == 0 || !port_open(port)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port == 0 || !port_open(port)) {
    r.failure = "the proxy did not start";
    return r;
  }
  // The readiness probes above opened and dropped connections; let them settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = thread_run_time(child->pid());
  const auto started = std::chrono::steady_clock::now();
  bool ok = true;
  for (int t = 0; t < scenario.tunnels && ok; ++t) {
    ok = tunnel(port, s.origin.port(), scenario.gets_per_tunnel, scenario.close);
  }
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The proxy's side of the last close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  r.cpu_s = thread_run_time(child->pid()) - before;
  r.peak_mib = peak_mib(child->pid());
  auto usage = child->finish(which == Proxy::kOurs ? 0 : SIGTERM);
  r.life_cpu_s = usage.cpu_s;
  r.ok = ok;
  if (!ok) r.failure = "a request through the proxy failed";
  return r;
}

using bench_support::median;
using bench_support::smallest;

void BM_Proxies(benchmark::State& state, Scenario scenario) {
  const double load_start = bench_support::load_average();
  std::vector<double> ours_cpu, mitm_cpu, cpu_ratio, ours_peak, mitm_peak, peak_ratio, ours_life, mitm_life;
  std::vector<double> floor_cpu, floor_ratio, ours_over_floor;
  int round = 0;
  for (auto _ : state) {
    ++round;
    Run ours, mitm, bare;
    // The bare relay frames nothing, so it serves only tunnels that the origin closes.
    // It goes first in one round and last in the next.
    if (scenario.close && round % 2 == 0) bare = run_proxy(Proxy::kBareRelay, scenario);
    if (round % 2 == 1) {
      ours = run_proxy(Proxy::kOurs, scenario);
      if (ours.ok) mitm = run_proxy(Proxy::kMitmdump, scenario);
    } else {
      mitm = run_proxy(Proxy::kMitmdump, scenario);
      if (mitm.ok) ours = run_proxy(Proxy::kOurs, scenario);
    }
    if (scenario.close && round % 2 == 1) bare = run_proxy(Proxy::kBareRelay, scenario);
    if (!ours.ok || !mitm.ok || (scenario.close && !bare.ok)) {
      const std::string why = !ours.ok    ? "ours: " + ours.failure
                              : !mitm.ok ? "mitmdump: " + mitm.failure
                                         : "bare relay: " + bare.failure;
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(ours.wall_s);
    ours_cpu.push_back(ours.cpu_s);
    mitm_cpu.push_back(mitm.cpu_s);
    cpu_ratio.push_back(ours.cpu_s / mitm.cpu_s);
    ours_peak.push_back(ours.peak_mib);
    mitm_peak.push_back(mitm.peak_mib);
    peak_ratio.push_back(ours.peak_mib / mitm.peak_mib);
    ours_life.push_back(ours.life_cpu_s);
    mitm_life.push_back(mitm.life_cpu_s);
    if (scenario.close) {
      floor_cpu.push_back(bare.cpu_s);
      floor_ratio.push_back(bare.cpu_s / mitm.cpu_s);
      ours_over_floor.push_back(ours.cpu_s / bare.cpu_s);
    }
  }
  state.counters["ours_cpu_s"] = median(ours_cpu);
  state.counters["mitm_cpu_s"] = median(mitm_cpu);
  state.counters["cpu_ratio_min"] = smallest(cpu_ratio);
  state.counters["cpu_ratio_median"] = median(cpu_ratio);
  state.counters["ours_peak_mib"] = median(ours_peak);
  state.counters["mitm_peak_mib"] = median(mitm_peak);
  state.counters["peak_ratio_median"] = median(peak_ratio);
  state.counters["ours_life_cpu_s"] = median(ours_life);
  state.counters["mitm_life_cpu_s"] = median(mitm_life);
  if (scenario.close) {
    state.counters["floor_cpu_s"] = median(floor_cpu);
    state.counters["floor_ratio_median"] = median(floor_ratio);
    state.counters["ours_over_floor_median"] = median(ours_over_floor);
  }
  state.counters["load_start"] = load_start;
  state.counters["load_end"] = bench_support::load_average();
}

constexpr Scenario kOneTunnel{1, 500, false};
constexpr Scenario kNewTunnels{200, 1, false};
constexpr Scenario kClosingTunnels{200, 1, true};

BENCHMARK_CAPTURE(BM_Proxies, 500_gets_one_tunnel, kOneTunnel)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_Proxies, 200_tunnels, kNewTunnels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(BM_Proxies, 200_tunnels_connection_close, kClosingTunnels)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace

// This program is also the child that runs our proxy, or the bare relay.
int main(int argc, char** argv) {
  if (const char* paths = std::getenv(kChildVariable)) return run_engine_child(paths);
  if (const char* paths = std::getenv(kBareRelayVariable)) return bench_support::bare_relay::run_child(paths);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
