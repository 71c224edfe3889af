/*
 * Reads the parts of a raw HTTP/1 head that the plain engine needs, with its own white-space
 * splitting, line walking and strict decimal parsing. request_target turns the request line and
 * Host line into a URL and port, and content_length and status_code read one number each. head_end
 * finds where a head stops, and rewrite_head builds the head sent upstream.
 */
#include "capture/request.hpp"

#include <charconv>
#include <vector>

#include "url/url.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace capture {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

template <class T>
std::optional<T> decimal(std::string_view s) {
  // One leading "+" is dropped; another sign, trailing text or an out-of-range value gives
  // nullopt: "+42" is 42, while "++1", "-1" and "12a" are rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Lines split at line feeds with a trailing carriage return removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  // Runs to at == size too, so text ending in "\n" yields a last empty line; f answers false to
  // stop.
  while (at <= text.size()) {
    auto lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (lf == std::string_view::npos) return;
    at = lf + 1;
  }
}

}  // namespace

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

RequestTarget request_target(std::string_view request_line, std::string_view head) {
  auto parts = words(request_line);
  RequestTarget out;
  out.method = parts.empty() ? "GET" : std::string(parts[0]);
  const std::string target = parts.size() > 1 ? std::string(parts[1]) : "/";
  // Absolute form: the port is the URL's own or its scheme's default, else 80.
  if (auto absolute = url::Url::parse(target)) {
    out.url = absolute->href();
    out.port = absolute->port_or_default().value_or(80);
    return out;
  }
  out.url = target;
  out.port = 80;
  for_each_line(head, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || util::ascii_lower(line.substr(0, colon)) != "host") return true;
    auto value = trim(line.substr(colon + 1));
    if (!value.empty()) {
      out.url = "http://" + std::string(value) + target;
      // The Host value's own port, when it names one.
      if (auto host = url::Url::parse("http://" + std::string(value)); host && host->port()) out.port = *host->port();
    }
    return false;
  });
  return out;
}

std::optional<std::uint16_t> status_code(std::string_view response) {
  auto lf = response.find('\n');
  const std::string first = util::lossy_utf8(response.substr(0, lf));
  auto parts = words(first);
  if (parts.size() < 2) return std::nullopt;
  return decimal<std::uint16_t>(parts[1]);
}

std::uint64_t content_length(std::string_view head) {
  std::uint64_t length = 0;
  for_each_line(head, [&](std::string_view line) {
    auto colon = line.find(':');
    // A line whose value is not a number is passed over: "Content-Length: abc" then
    // "Content-Length: 12" give 12.
    if (colon == std::string_view::npos || util::ascii_lower(line.substr(0, colon)) != "content-length") return true;
    if (auto value = decimal<std::uint64_t>(trim(line.substr(colon + 1)))) {
      length = *value;
      return false;
    }
    return true;
  });
  return length;
}

std::optional<std::size_t> head_end(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // Past the four bytes, so the index is the body's first byte.
  return at + 4;
}

std::string rewrite_head(std::string_view old_head, std::string_view method, std::string_view path_text,
                         std::string_view host_text) {
  std::string out;
  // The upstream line is always HTTP/1.1, whatever version the client used.
  out.append(method).append(" ").append(path_text).append(" HTTP/1.1\r\n");
  bool first = true;
  std::size_t at = 0;
  while (at < old_head.size()) {
    auto end = old_head.find("\r\n", at);
    std::string_view line = old_head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? old_head.size() : end + 2;
    if (first) {  // the old request line
      first = false;
      continue;
    }
    // Empty lines are dropped, so the old head's closing blank line is not copied ahead of the new
    // one.
    if (line.empty()) continue;
    const std::string low = util::ascii_lower(line);
    // The proxy's own credentials and options never travel on to the server.
    if (low.rfind("proxy-connection:", 0) == 0 || low.rfind("proxy-authorization:", 0) == 0) continue;
    // Each Host line is replaced; a head without one gets none.
    if (low.rfind("host:", 0) == 0) {
      out.append("Host: ").append(host_text).append("\r\n");
      continue;
    }
    out.append(line).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  return out;
}

}  // namespace capture
