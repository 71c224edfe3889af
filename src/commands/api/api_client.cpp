#include "commands/api/api_client.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "commands/api/api_response.hpp"
#include "http/content_coding.hpp"
#include "http/curl.hpp"
#include "http/lane_pool.hpp"
#include "http/redirect.hpp"
#include "platform/worker_loop.hpp"
#include "url/url.hpp"
#include "util/ascii.hpp"

namespace commands {

namespace {

constexpr const char* kUserAgent = "Kavo-Velto/0.1";
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleLanes = 8;
constexpr long kMaxLaneConnections = 8;

std::mutex g_trust_mu;
std::string g_trust_file;  // Guarded by g_trust_mu.

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The bytes of a redirect's own body read (and dropped) so that its connection can serve
// the next request; past them the connection is closed instead.
constexpr std::size_t kMaxDrainedBytes = 64 * 1024;

// One request of a chain: the first one, then one per redirect followed.
struct Hop {
  std::string method;
  url::Url url;
  bool with_body = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The request that follows `hop` when its answer redirects it with `status` to `target`.
Hop next_hop(Hop hop, long status, url::Url target) {
  auto [method, keeps_body] = http::redirected_method(status, hop.method);
  // A request rewritten into another method, or left without its body, leaves the
  // fields that described that body too.
  const bool body_left = (hop.with_body && !keeps_body) || method != hop.method;
  const bool origin_left = !http::same_origin(hop.url, target);
  std::erase_if(hop.headers, [&](const auto& h) {
    return (body_left && http::describes_body(h.first)) || (origin_left && http::bound_to_origin(h.first));
  });
  hop.method = std::move(method);
  hop.with_body = hop.with_body && keeps_body;
  hop.url = std::move(target);
  return hop;
}

// What the callbacks collect of one request's answer. Interim (1xx) heads start over.
struct Receiving {
  const url::Url* from = nullptr;  // the request's URL, which a Location is resolved against
  ResponseBody* body = nullptr;    // where the final answer's body goes
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint16_t status = 0;
  bool in_head = false;
  bool final_head = false;       // the head that will be answered has arrived
  std::optional<url::Url> next;  // the head redirects there
  std::size_t drained = 0;
  std::chrono::steady_clock::time_point head_at{};
};

std::optional<std::string_view> first_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (util::ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    r.headers.clear();
    r.in_head = true;
    r.status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned code = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
        if (code > 65535) break;
      }
      r.status = static_cast<std::uint16_t>(code <= 65535 ? code : 0);
    }
    return n;
  }
  if (!r.in_head) return n;  // trailers
  if (line == "\r\n" || line == "\n") {
    r.in_head = false;
    r.head_at = std::chrono::steady_clock::now();
    if (r.status >= 100 && r.status < 200) return n;
    if (http::is_redirect(r.status)) {
      if (auto location = first_value(r.headers, "location")) r.next = http::redirect_target(*location, *r.from);
    }
    if (!r.next) {
      r.final_head = true;
      r.body->start(r.headers);
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    auto more = trim_ows(line);
    if (!more.empty()) r.headers.back().second += " " + std::string(more);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  if (r.next) {
    r.drained += n;
    return r.drained <= kMaxDrainedBytes ? n : 0;
  }
  if (!r.final_head) return n;
  // Short of n stops the transfer; the connection goes with it.
  return r.body->take(std::string_view(data, n)) ? n : 0;
}

// Sets the options of one request on a fresh handle. `headers` must outlive the transfer.
void set_request(CURL* h, const Hop& hop, const std::string& href, const std::optional<std::string>& body,
                 const std::optional<std::string>& proxy, std::chrono::milliseconds time_left, char* errbuf,
                 Receiving& rec, const http::HeaderList& headers) {
  curl_easy_setopt(h, CURLOPT_URL, href.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(time_left.count())));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &rec);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &rec);
  // The body is decoded here, where the bytes that came stay at hand when it cannot be.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // no_proxy from the environment must not apply
  }
  {
    std::lock_guard lock(g_trust_mu);
    if (!g_trust_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, g_trust_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }
  const bool with_body = hop.with_body && body;
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(with_body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, with_body ? body->data() : "");
  } else {
    if (with_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
    if (hop.method != "GET" || with_body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
}

// The header lines of one request: its own, an Accept-Encoding naming what this client
// decodes unless a row names one, and the removal of what libcurl would add by itself
// ("Expect: 100-continue" before large bodies, a form Content-Type before every body).
std::optional<http::HeaderList> header_lines(const Hop& hop) {
  http::HeaderList lines;
  bool asks_coding = false;
  for (const auto& [name, value] : hop.headers) {
    if (!lines.append(http::header_line(name, value))) return std::nullopt;
    asks_coding = asks_coding || util::ascii_iequals(name, "Accept-Encoding");
  }
  if (!asks_coding && !lines.append(http::header_line("Accept-Encoding", http::kAcceptedCodings))) return std::nullopt;
  if (!lines.suppress("Expect") || !lines.suppress("Content-Type")) return std::nullopt;
  return lines;
}

// Runs `ex` on `lane`, following redirects.
boost::asio::awaitable<util::Result<ApiResponseOutput>> run_chain(http::Lane& lane, Exchange ex,
                                                                  std::optional<std::string> proxy) {
  auto first = url::Url::parse(ex.url);
  if (!first) co_return util::err("请求失败：" + first.error());
  Hop hop{ex.method, std::move(*first), ex.body.has_value(), std::move(ex.headers)};
  const auto here = co_await boost::asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  ResponseBody body;
  for (long redirects = 0;; ++redirects) {
    const auto time_left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + ex.deadline - std::chrono::steady_clock::now());
    if (time_left.count() <= 0) co_return util::err("请求超时");
    auto headers = header_lines(hop);
    if (!headers) co_return util::err("请求失败：out of memory");
    const std::string href = hop.url.href();
    char errbuf[CURL_ERROR_SIZE] = {};
    Receiving rec;
    rec.from = &hop.url;
    rec.body = &body;
    CURL* h = lane.reset_easy();
    set_request(h, hop, href, ex.body, proxy, time_left, errbuf, rec, *headers);

    http::TransferEnd end;
    {
      // A nearby server answers within microseconds, sooner than this thread would wake
      // from sleep; and the caller's next request often follows the answer as quickly.
      platform::AwakeClaim awake(here);
      end = co_await lane.run(h);
    }
    if (end.cancelled) co_return util::err("请求已取消");
    if (end.multi_error) co_return util::err("请求失败：" + *end.multi_error);
    if (!end.result) co_return util::err("请求失败：transfer ended without a result");

    // A redirect is followed once its head is in, whatever became of its body.
    if (rec.next) {
      if (redirects == kMaxRedirects) {
        co_return util::err("请求失败：Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      }
      const long status = rec.status;
      hop = next_hop(std::move(hop), status, std::move(*rec.next));
      continue;
    }

    const CURLcode code = *end.result;
    const bool cut_by_cap = code == CURLE_WRITE_ERROR && body.truncated();
    if (code != CURLE_OK && !cut_by_cap) {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      if (!rec.final_head) {
        const bool timed_out =
            code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_COULDNT_CONNECT && end.os_errno == ETIMEDOUT);
        if (timed_out) co_return util::err("请求超时");
        co_return util::err("请求失败：" + detail);
      }
      co_return util::err("读取响应失败：" + detail);
    }
    if (code == CURLE_OK) body.finish();

    ApiResponseOutput out;
    out.status = rec.status;
    out.status_text = std::string(status_text(rec.status));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(rec.head_at - start).count();
    out.duration_ms = took > 0 ? static_cast<std::uint64_t>(took) : 0;
    out.headers = group_headers(rec.headers);
    std::move(body).answer(response_content_type(rec.headers), out);
    co_return out;
  }
}

}  // namespace

void set_api_client_trust_file_for_tests(std::string path) {
  std::lock_guard lock(g_trust_mu);
  g_trust_file = std::move(path);
}

ApiClient::ApiClient(std::optional<std::string> proxy) : proxy_(std::move(proxy)) {
  if (!proxy_) pool_ = std::make_unique<http::LanePool>(kMaxIdleLanes);
}

ApiClient::~ApiClient() = default;

std::shared_ptr<ApiClient> direct_api_client() {
  static const std::shared_ptr<ApiClient> client(new ApiClient(std::nullopt));
  return client;
}

util::Result<std::shared_ptr<ApiClient>> proxy_api_client(const std::string& proxy_url) {
  return std::shared_ptr<ApiClient>(new ApiClient(proxy_url));
}

boost::asio::awaitable<util::Result<ApiResponseOutput>> ApiClient::send(Exchange ex) {
  const auto here = co_await boost::asio::this_coro::executor;
  std::unique_ptr<http::Lane> lane;
  if (pool_) lane = pool_->take(here);
  if (!lane) lane = http::Lane::make(kMaxLaneConnections);
  if (!lane) co_return util::err("请求失败：failed to create a connection pool");
  // Every request of a redirect chain goes through the one lane, which keeps the
  // connections for them.
  auto chain = run_chain(*lane, std::move(ex), proxy_);
  auto answer = co_await std::move(chain);
  // The handle is not touched past here: the lane may serve the next request at once.
  if (pool_) pool_->keep(std::move(lane));
  co_return answer;
}

}  // namespace commands
