// Sequential small GETs against a keep-alive HTTP server on 127.0.0.1, per request in
// microseconds: through the real send_api_request command (dispatcher, records, the
// shared curl client, the response record), and through the curl command line fetching
// the same URL N times in one process. The second benchmark reports
// `api_over_curl`, the first one's per-request time over its own (goal: at most 1.0).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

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

constexpr int kCurlRequestsPerProcess = 200;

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

// Per-request time of the API benchmark's last run, for the ratio.
double g_api_us = 0;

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

void BM_SendApiRequest(benchmark::State& st) {
  clear_proxy_env();
  std::optional<test_support::TestApp> app;
  try {
    app.emplace(test_support::memory_keychain(), test_support::TestAppOptions{.workers = 0});
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
    return;
  }
  const Json args{{"input", request_input(server().url())}, {"requestId", "bench"}};
  const int before = server().connections();
  const auto started = Clock::now();
  for (auto _ : st) {
    auto answer = app->call("tool-api", "send_api_request", args);
    if (!answer.ok() || answer.value["status"] != 200) {
      st.SkipWithError(("a request failed: " + util::dump_compact(answer.value)).c_str());
      break;
    }
  }
  const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  g_api_us = st.iterations() > 0 ? elapsed / static_cast<double>(st.iterations()) : 0;
  // The shared client outlives the application object, so a later run opens none.
  st.counters["new_connections"] = server().connections() - before;
}
BENCHMARK(BM_SendApiRequest)->Unit(benchmark::kMicrosecond);

// One `curl -s -o /dev/null URL ...` process per iteration; the iteration time is the
// process's wall time divided by the requests it made (start-up included).
void BM_CurlCommandLine(benchmark::State& st) {
  clear_proxy_env();
  std::vector<std::string> words{"curl", "-s"};
  for (int i = 0; i < kCurlRequestsPerProcess; ++i) {
    words.insert(words.end(), {"-o", "/dev/null", server().url()});
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int before = server().connections();
  double total_us = 0;
  for (auto _ : st) {
    const auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      st.SkipWithError("cannot start curl");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      st.SkipWithError("curl failed");
      return;
    }
    total_us += us;
    st.SetIterationTime(us / 1e6 / kCurlRequestsPerProcess);
  }
  st.counters["connections_per_process"] =
      static_cast<double>(server().connections() - before) / static_cast<double>(st.iterations());
  const double curl_us = total_us / static_cast<double>(st.iterations()) / kCurlRequestsPerProcess;
  if (g_api_us > 0 && curl_us > 0) st.counters["api_over_curl"] = g_api_us / curl_us;
}
BENCHMARK(BM_CurlCommandLine)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
