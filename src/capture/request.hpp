#pragma once
// Reading a proxied request's head without an HTTP library: where it goes, how long
// its body is, and the status of a relayed answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace capture {

struct RequestTarget {
  std::string method;
  std::string url;
  std::uint16_t port = 80;
};

// From the request line and the head's text: the method ("GET" when the line is
// empty), the absolute URL (absolute form as such, origin form joined to the Host
// line) and the port to connect to.
RequestTarget request_target(std::string_view request_line, std::string_view head);

// The second word of the first line as a number 0..65535 ("+" allowed), if it is one.
std::optional<std::uint16_t> status_code(std::string_view response);

// The first "content-length" line whose trimmed value is a decimal number; 0 without one.
std::uint64_t content_length(std::string_view head);

// The end of the head (just after the first "\r\n\r\n"), if there is one.
std::optional<std::size_t> head_end(std::string_view bytes);

// The head sent upstream: origin-form request line over HTTP/1.1, the client's lines
// without those meant for the proxy (Proxy-Connection, Proxy-Authorization), the Host
// line rewritten to `host_text`, then "Connection: close".
std::string rewrite_head(std::string_view old_head, std::string_view method, std::string_view path_text,
                         std::string_view host_text);

// Trailing white space removed.
std::string_view trim_end(std::string_view s);

}  // namespace capture
