// Sequential small GETs against a keep-alive HTTP server on 127.0.0.1, per request in
// microseconds, in steady state: through the real send_api_request command (dispatcher,
// records, the shared client, the response record) and through the curl command line.
//
// BM_ApiOverCurl is the comparison. Each iteration is a round of three timed runs in
// alternating order, so that a machine busy with something else weighs on both alike:
// kApiBatch requests through the command, and two curl processes fetching the URL
// kCurlShort and kCurlLong times. curl's steady cost per request is the difference of the
// two processes' wall times over the difference of their request counts, which leaves
// out process start and exit. The counters give min and median microseconds per request
// of each, the ratio of the medians (ours/curl; goal: at most 1.0) and the median of the
// rounds' own ratios. The manual time is ours.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_app.hpp"

extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using util::Json;
using Clock = std::chrono::steady_clock;

constexpr int kApiBatch = 400;
constexpr int kCurlShort = 50;
constexpr int kCurlLong = 450;

// A keep-alive server answering every request with a short text body; one thread per
// connection. It lives as long as the process.
class LocalServer {
 public:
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
      std::thread([s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
  }
  static void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) return;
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

// Microseconds per request of `count` sequential requests through the command.
std::optional<double> time_api(benchmark::State& st, test_support::TestApp& app, const Json& args, int count) {
  const auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!send_one(st, app, args)) return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / count;
}

// Wall time in microseconds of one `curl -s -o /dev/null URL ...` process fetching the
// URL `count` times over one connection.
std::optional<double> time_curl(benchmark::State& st, int count) {
  std::vector<std::string> words{"curl", "-s"};
  for (int i = 0; i < count; ++i) words.insert(words.end(), {"-o", "/dev/null", server().url()});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    st.SkipWithError("cannot start curl");
    return std::nullopt;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    st.SkipWithError("curl failed");
    return std::nullopt;
  }
  return us;
}

// curl's steady microseconds per request: the longer process's extra time over its extra
// requests.
std::optional<double> time_curl_steady(benchmark::State& st) {
  auto shorter = time_curl(st, kCurlShort);
  if (!shorter) return std::nullopt;
  auto longer = time_curl(st, kCurlLong);
  if (!longer) return std::nullopt;
  return (*longer - *shorter) / (kCurlLong - kCurlShort);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_ApiOverCurl(benchmark::State& st) {
  auto app = start_app(st);
  if (!app) return;
  const Json args{{"input", request_input(server().url())}, {"requestId", "bench"}};
  // Warm both: the shared client's connection, curl's binary and libraries in the cache.
  if (!time_api(st, *app, args, 50) || !time_curl(st, kCurlShort)) return;

  std::vector<double> api_us, curl_us, ratios;
  int round = 0;
  for (auto _ : st) {
    ++round;
    std::optional<double> ours, theirs;
    if (round % 2 == 1) {
      ours = time_api(st, *app, args, kApiBatch);
      if (ours) theirs = time_curl_steady(st);
    } else {
      theirs = time_curl_steady(st);
      if (theirs) ours = time_api(st, *app, args, kApiBatch);
    }
    if (!ours || !theirs) break;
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
  st.counters["ratio_round_median"] = median(ratios);
}
BENCHMARK(BM_ApiOverCurl)->Iterations(9)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
