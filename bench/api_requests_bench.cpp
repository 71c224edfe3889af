// Sequential small GETs against a keep-alive HTTP server on 127.0.0.1, per request in
// microseconds, in steady state: through the real send_api_request command (dispatcher,
// records, the shared client, the response record) and through the curl command line.
//
// BM_ApiOverCurl is the comparison. Each iteration is a round of two runs of kBatch
// requests, one through the command and one by a curl process fetching the URL kBatch
// times, in alternating order so that a machine busy with something else weighs on both
// alike. Both are timed the same way, by the server: from the arrival of request kSkipped
// to that of the last one, over the requests in between. That is the steady cost per
// request, without curl's process start and exit or our first connection. A run is
// sixteen rounds, and the benchmark makes three runs, each with an application of its
// own. The counters give min and median microseconds per request of each, the ratio of
// the medians (ours/curl), min and median of the rounds' own ratios, our process's
// context switches and futex calls per request (see sched_counters.hpp; the server's
// threads are not counted) and the one-minute load average at the start and the end of
// the run. The manual time is ours.
//
// BM_SendApiRequest runs the command alone, for profiling:
//   ./build/bench/api_requests_bench --benchmark_filter=SendApiRequest --benchmark_min_time=5
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pair_stats.hpp"
#include "sched_counters.hpp"
#include "support/test_app.hpp"

extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using util::Json;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 400;   // requests per timed run, of either client
constexpr int kSkipped = 20;  // of them, the first ones, left out of the figure

// A keep-alive server answering every request with a short text body; one thread per
// connection. It lives as long as the process. It notes when each request has arrived,
// so that both clients are timed alike, between requests.
class LocalServer {
 public:
  // Forgets the arrival times noted so far.
  void clear_arrivals() {
    std::lock_guard lock(mu_);
    arrivals_.clear();
  }
  // Microseconds per request between the arrivals of request kSkipped and the last one;
  // nullopt with fewer than `count` requests noted.
  std::optional<double> steady_us(int count) {
    std::lock_guard lock(mu_);
    if (static_cast<int>(arrivals_.size()) < count) return std::nullopt;
    const auto span = arrivals_[count - 1] - arrivals_[kSkipped - 1];
    return std::chrono::duration<double, std::micro>(span).count() / (count - kSkipped);
  }

  LocalServer() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/small"; }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      ++connections_;
      std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
  }
  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        arrivals_.push_back(Clock::now());
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "hello from the bench\n";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;  // Guarded by mu_.
};

LocalServer& server() {
  static auto* s = new LocalServer;
  return *s;
}

Json request_input(const std::string& url) {
  return Json{{"method", "GET"},
              {"url", url},
              {"query", Json::array()},
              {"headers", Json::array()},
              {"cookies", Json::array()},
              {"proxy_mode", ""},
              {"proxy_url", ""},
              {"auth_type", ""},
              {"auth_token", ""},
              {"auth_username", ""},
              {"auth_password", ""},
              {"body_type", ""},
              {"body", ""},
              {"form", Json::array()},
              {"timeout_seconds", 30}};
}

void clear_proxy_env() {
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

// The application with its shared client; null (and the benchmark skipped) when it
// cannot start.
std::unique_ptr<test_support::TestApp> start_app(benchmark::State& st) {
  clear_proxy_env();
  std::unique_ptr<test_support::TestApp> app;
  try {
    app = std::make_unique<test_support::TestApp>(test_support::memory_keychain(),
                                                  test_support::TestAppOptions{.workers = 0});
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
  }
  return app;
}

// One request through the command; false (and the benchmark skipped) when it fails.
bool send_one(benchmark::State& st, test_support::TestApp& app, const Json& args) {
  auto answer = app.call("tool-api", "send_api_request", args);
  if (answer.ok() && answer.value["status"] == 200) return true;
  st.SkipWithError(("a request failed: " + util::dump_compact(answer.value)).c_str());
  return false;
}

void BM_SendApiRequest(benchmark::State& st) {
  auto app = start_app(st);
  if (!app) return;
  const Json args{{"input", request_input(server().url())}, {"requestId", "bench"}};
  const int before = server().connections();
  for (auto _ : st) {
    if (!send_one(st, *app, args)) break;
  }
  // The shared client outlives the application object, so a later run opens none.
  st.counters["new_connections"] = server().connections() - before;
}
BENCHMARK(BM_SendApiRequest)->Unit(benchmark::kMicrosecond);

// Steady microseconds per request of kBatch sequential requests through the command.
std::optional<double> time_api(benchmark::State& st, test_support::TestApp& app, const Json& args) {
  server().clear_arrivals();
  for (int i = 0; i < kBatch; ++i) {
    if (!send_one(st, app, args)) return std::nullopt;
  }
  return server().steady_us(kBatch);
}

// Steady microseconds per request of one `curl -s -o /dev/null URL ...` process fetching
// the URL kBatch times over one connection. Process start and exit fall outside.
std::optional<double> time_curl(benchmark::State& st) {
  std::vector<std::string> words{"curl", "-s"};
  for (int i = 0; i < kBatch; ++i) words.insert(words.end(), {"-o", "/dev/null", server().url()});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  server().clear_arrivals();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    st.SkipWithError("cannot start curl");
    return std::nullopt;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    st.SkipWithError("curl failed");
    return std::nullopt;
  }
  return server().steady_us(kBatch);
}

using bench_support::median;
using bench_support::smallest;

void BM_ApiOverCurl(benchmark::State& st) {
  // The server's threads descend from one started before the counters: not counted.
  const std::string url = server().url();
  bench_support::SchedCounters counters;
  const double load_start = bench_support::load_average();
  auto app = start_app(st);
  if (!app) return;
  const Json args{{"input", request_input(url)}, {"requestId", "bench"}};
  // Warm both: the shared client's connection, curl's binary and libraries in the cache.
  if (!time_api(st, *app, args) || !time_curl(st)) return;

  std::vector<double> api_us, curl_us, ratios;
  int round = 0;
  std::int64_t switches = 0, futex = 0;
  auto ours_timed = [&] {
    const auto before = counters.read();
    auto us = time_api(st, *app, args);
    const auto after = counters.read();
    switches += after.switches - before.switches;
    futex += after.futex - before.futex;
    return us;
  };
  for (auto _ : st) {
    ++round;
    std::optional<double> ours, theirs;
    if (round % 2 == 1) {
      ours = ours_timed();
      if (ours) theirs = time_curl(st);
    } else {
      theirs = time_curl(st);
      if (theirs) ours = ours_timed();
    }
    if (!ours || !theirs) {
      if (!st.error_occurred()) st.SkipWithError("the server saw fewer requests than were sent");
      break;
    }
    st.SetIterationTime(*ours / 1e6);
    api_us.push_back(*ours);
    curl_us.push_back(*theirs);
    ratios.push_back(*ours / *theirs);
  }
  if (api_us.empty()) return;
  st.counters["api_us_min"] = smallest(api_us);
  st.counters["api_us_median"] = median(api_us);
  st.counters["curl_us_min"] = smallest(curl_us);
  st.counters["curl_us_median"] = median(curl_us);
  st.counters["ratio_of_medians"] = median(api_us) / median(curl_us);
  st.counters["ratio_round_min"] = smallest(ratios);
  st.counters["ratio_round_median"] = median(ratios);
  const auto counted = counters.read();
  const double requests = static_cast<double>(round) * kBatch;
  st.counters["api_switches_per_request"] = counted.switches >= 0 ? static_cast<double>(switches) / requests : -1;
  st.counters["api_futex_per_request"] = counted.futex >= 0 ? static_cast<double>(futex) / requests : -1;
  st.counters["load_start"] = load_start;
  st.counters["load_end"] = bench_support::load_average();
}
BENCHMARK(BM_ApiOverCurl)->Iterations(16)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
