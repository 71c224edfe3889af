#pragma once
// HTTP exchanges of the API tool on libcurl.
//
// The shared client keeps a pool of connection caches ("lanes", one libcurl multi
// handle each) that its requests borrow one at a time, so a request after another to
// the same server reuses the open connection. It follows at most 10 redirects, sends the User-Agent
// "Kavo-Velto/0.1" unless the request names one, and takes its proxy from the
// environment (http_proxy, https_proxy, all_proxy, no_proxy). A proxy client sends
// everything through its one proxy, ignores the environment and pools nothing beyond
// its request.
//
// `send` runs the whole exchange on the I/O reactor, on the calling task's thread; no
// thread waits for it. Cancelling the awaiting task (the loser of `a || b`) ends it at
// once and drops its connection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/api/api_types.hpp"
#include "http/lane_pool.hpp"
#include "util/result.hpp"

namespace commands {

class ApiClient;

// The shared client; built on the first call, never rebuilt. Thread-safe.
std::shared_ptr<ApiClient> direct_api_client();

// A client for one request through `proxy_url` (an http or https URL).
util::Result<std::shared_ptr<ApiClient>> proxy_api_client(const std::string& proxy_url);

// For tests: trust only the PEM certificates in `path` instead of the system's (empty
// restores the system's). Applies to requests started afterwards.
void set_api_client_trust_file_for_tests(std::string path);

// What to send. `header_lines` are in sending order; a request header named like one of
// curl's own (User-Agent, Accept, Content-Type, ...) replaces curl's.
struct Exchange {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds deadline{30000};  // connect, send, head and body together
};

class ApiClient {
 public:
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Sends the exchange and reads the response (body capped at 5 MiB). Errors are the
  // final user-facing texts: "请求超时", "请求失败：…" before the final response head,
  // "读取响应失败：…" after it, "请求已取消" when the awaiting task was cancelled.
  // REQUIRES: the caller keeps this client alive until the answer.
  boost::asio::awaitable<util::Result<ApiResponseOutput>> send(Exchange exchange);

 private:
  explicit ApiClient(std::optional<std::string> proxy);
  friend std::shared_ptr<ApiClient> direct_api_client();
  friend util::Result<std::shared_ptr<ApiClient>> proxy_api_client(const std::string& proxy_url);

  std::optional<std::string> proxy_;
  std::unique_ptr<http::LanePool> pool_;  // the shared client's idle lanes; none for a proxy client
};

}  // namespace commands
