#include "http/transport.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "http/curl.hpp"
#include "http/lane.hpp"
#include "http/redirect.hpp"

namespace http {
namespace {

struct Progress {
  const Exchange* exchange;
  Answer* answer;
  long current = 0;           // status of the head being read
  bool has_location = false;  // the head being read names a redirect target
  bool reading_body = false;
  bool too_large = false;  // the body passed exchange->max_body
  std::size_t length = 0;  // the Content-Length of the head being read, 0 when none
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    p->current =
        space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    p->has_location = false;
    p->length = 0;
    return n;
  }
  if (line.size() >= 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    p->length = static_cast<std::size_t>(std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10));
    return n;
  }
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    p->has_location = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;

  // End of a head. Interim answers and redirects that libcurl is about to follow are
  // not final; every other head is.
  if (p->current >= 100 && p->current < 200) return n;
  if (p->exchange->follow_redirects && is_redirect(p->current) && p->has_location) return n;
  p->answer->head = true;
  p->answer->status = p->current;
  if (p->exchange->head_only) return 0;
  bool wanted =
      (p->current >= 200 && p->current < 300) || (p->exchange->read_body_of && p->exchange->read_body_of(p->current));
  if (!wanted) return 0;  // drop the connection without reading the body
  p->reading_body = true;
  // Room for the whole body at once: grown step by step, a big body would be copied
  // (and held twice) at each step.
  if (p->length <= p->exchange->max_body) p->answer->body.reserve(p->length);
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  // Bodies of heads that are not final (redirects being followed) never reach here.
  const std::size_t n = size * count;
  if (p->answer->body.size() + n > p->exchange->max_body) {
    p->too_large = true;
    return 0;  // anything short of n ends the transfer
  }
  p->answer->body.append(data, n);
  return n;
}

}  // namespace

boost::asio::awaitable<std::optional<Answer>> perform(Exchange exchange) {
  // A lane of its own: its connection closes with it.
  std::unique_ptr<Lane> lane = Lane::make(1);
  if (!lane) co_return std::nullopt;
  CURL* h = lane->reset_easy();

  Answer answer;
  Progress progress{&exchange, &answer};

  HeaderList headers;
  // libcurl asks for "100-continue" before larger bodies and adds a form content type
  // to any POST; neither belongs to this protocol.
  headers.suppress("Expect");
  if (exchange.json_body || exchange.secret_body) {
    headers.append("Content-Type: application/json");
  } else if (exchange.method != "GET") {
    headers.suppress("Content-Type");
  }
  if (exchange.authorization) headers.append("Authorization: " + *exchange.authorization);

  curl_easy_setopt(h, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (exchange.method == "GET" && !exchange.json_body && !exchange.secret_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl reads the body in place, from `exchange`, which outlives the transfer: a
    // copy would double a large push and would leave a secret body in freed memory.
    std::string_view body;
    if (exchange.secret_body) {
      body = exchange.secret_body->view();
    } else if (exchange.json_body) {
      body = *exchange.json_body;
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    if (exchange.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  }
  if (exchange.time_limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.time_limit.count()));
  }
  if (exchange.stall_limit.count() > 0) {
    const long seconds = std::max<long>(1, static_cast<long>((exchange.stall_limit.count() + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (exchange.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, exchange.https_redirects_only ? "https" : "http,https");
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &progress);

  const TransferEnd end = co_await lane->run(h);
  if (end.cancelled || end.multi_error || !end.result) {
    answer.head = false;
    answer.failure = end.cancelled ? "the exchange was cancelled" : end.multi_error.value_or("no result");
    co_return answer;
  }
  const CURLcode rc = *end.result;
  if (rc == CURLE_OK) {
    // A head without a blank line cannot end an exchange with success; still, never
    // report a body whose head was not seen.
    if (!answer.head) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      answer.head = status != 0;
      answer.status = status;
    }
    answer.complete = true;
  } else if (progress.too_large) {
    answer.body.clear();
    answer.body.shrink_to_fit();
    answer.failure = "answer larger than " + std::to_string(exchange.max_body / (1024 * 1024)) + " MiB";
  } else {
    answer.failure = curl_easy_strerror(rc);
  }
  co_return answer;
}

}  // namespace http
