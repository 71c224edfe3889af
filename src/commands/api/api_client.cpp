#include "commands/api/api_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "commands/api/api_response.hpp"
#include "http/curl.hpp"
#include "http/lane_pool.hpp"
#include "platform/worker_loop.hpp"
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

// What the callbacks collect. Every response head (redirects and 1xx included) starts
// over; only the last one is answered.
struct Receiving {
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint16_t status = 0;
  bool in_head = false;
  bool has_location = false;
  int redirects = 0;
  bool final_head = false;  // the head that will be answered has arrived
  std::chrono::steady_clock::time_point head_at{};
  std::string body;
  bool truncated = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    r.headers.clear();
    r.body.clear();
    r.in_head = true;
    r.has_location = false;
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
    // libcurl follows every 3xx that names a Location, until the limit.
    if (r.status >= 300 && r.status < 400 && r.has_location && r.redirects < kMaxRedirects) {
      ++r.redirects;
      return n;
    }
    r.final_head = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    auto more = trim_ows(line);
    if (!more.empty()) r.headers.back().second += " " + std::string(more);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  if (util::ascii_iequals(name, "location")) r.has_location = true;
  r.headers.emplace_back(std::string(name), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  const std::size_t room = kMaxResponseBodyBytes - r.body.size();
  if (n <= room) {
    r.body.append(data, n);
    return n;
  }
  // Keep what fits and stop reading; the connection goes with the aborted transfer.
  r.body.append(data, room);
  r.truncated = true;
  return 0;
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
  http::HeaderList headers;
  for (const auto& [name, value] : ex.headers) {
    if (!headers.append(http::header_line(name, value))) co_return util::err("请求失败：out of memory");
  }
  // libcurl would add "Expect: 100-continue" to large bodies and a form Content-Type to
  // every body; the request carries exactly the headers it was given.
  if (!headers.suppress("Expect") || !headers.suppress("Content-Type")) {
    co_return util::err("请求失败：out of memory");
  }

  const auto here = co_await boost::asio::this_coro::executor;
  std::unique_ptr<http::Lane> lane;
  if (pool_) lane = pool_->take(here);
  if (!lane) lane = http::Lane::make(kMaxLaneConnections);
  if (!lane) co_return util::err("请求失败：failed to create a connection pool");
  CURL* h = lane->reset_easy();
  char errbuf[CURL_ERROR_SIZE] = {};
  Receiving rec;

  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.deadline.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &rec);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &rec);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (proxy_) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // no_proxy from the environment must not apply
  }
  {
    std::lock_guard lock(g_trust_mu);
    if (!g_trust_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, g_trust_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }

  if (ex.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (ex.method == "POST") {
    // Plain POST rather than a custom method, so that a 303 turns into a GET.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body ? ex.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body ? ex.body->data() : "");
  } else {
    if (ex.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body->data());
    }
    if (ex.method != "GET" || ex.body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const auto start = std::chrono::steady_clock::now();
  http::TransferEnd end;
  {
    // A nearby server answers within microseconds, sooner than this thread would wake
    // from sleep; and the caller's next request often follows the answer as quickly.
    platform::AwakeClaim awake(here);
    end = co_await lane->run(h);
  }
  // The handle is not touched past here: the lane may serve the next request at once.
  if (pool_) pool_->keep(std::move(lane));

  if (end.cancelled) co_return util::err("请求已取消");
  if (end.multi_error) co_return util::err("请求失败：" + *end.multi_error);
  if (!end.result) co_return util::err("请求失败：transfer ended without a result");
  const CURLcode code = *end.result;
  const bool cut_by_cap = code == CURLE_WRITE_ERROR && rec.truncated;
  if (code != CURLE_OK && !cut_by_cap) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (code == CURLE_TOO_MANY_REDIRECTS || !rec.final_head) {
      const bool timed_out =
          code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_COULDNT_CONNECT && end.os_errno == ETIMEDOUT);
      if (timed_out && code != CURLE_TOO_MANY_REDIRECTS) co_return util::err("请求超时");
      co_return util::err("请求失败：" + detail);
    }
    co_return util::err("读取响应失败：" + detail);
  }

  ApiResponseOutput out;
  out.status = rec.status;
  out.status_text = std::string(status_text(rec.status));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(rec.head_at - start).count();
  out.duration_ms = took > 0 ? static_cast<std::uint64_t>(took) : 0;
  out.headers = group_headers(rec.headers);
  out.truncated = rec.truncated;
  encode_body(std::move(rec.body), response_content_type(rec.headers), out);
  co_return out;
}

}  // namespace commands
