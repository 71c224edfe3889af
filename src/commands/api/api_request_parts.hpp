#pragma once
// What a request carries besides its method and URL: the header rows, the cookie rows
// (one Cookie header), the authentication and the body, added in that order. The first
// bad row or field decides the message and nothing is sent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/api/api_types.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::uint64_t kMaxUploadFileBytes = 104'857'600;  // 100 MiB per file part

// RFC 9110 token: a valid method or header field name.
bool is_http_token(std::string_view s);
// No control character other than horizontal tab, and no DEL; other bytes (UTF-8
// included) are fine. The check matters: libcurl would split a value holding CR or LF
// into two header lines.
bool is_valid_header_value(std::string_view s);

struct RequestParts {
  std::vector<std::pair<std::string, std::string>> headers;  // appended in sending order
  std::optional<std::string> body;
  // An error that surfaces only when the request is sent, after the body was built
  // (an unusable bearer token). Already in its final form ("请求失败：…").
  std::optional<std::string> deferred_error;

  bool has_header(std::string_view name) const;  // ASCII case-insensitive
};

// Content-Length and Transfer-Encoding: the body's framing, which the client writes
// from the body it sends. A row naming one (a header copied from elsewhere) is left
// out: a length that does not match the body would end the request early or make the
// server wait for bytes that never come, and what it left unread would be taken for
// the start of the next request on the connection. Case-insensitive, on the trimmed key.
bool is_framing_header(std::string_view name);

// Header rows (framing rows left out), cookies and authentication.
util::Status add_header_rows(const ApiRequestInput& input, RequestParts& parts);
util::Status add_cookies(const ApiRequestInput& input, RequestParts& parts);
util::Status add_authentication(const ApiRequestInput& input, RequestParts& parts);

// The body for every kind except "multipart"; answers false for "multipart", which
// needs `build_multipart` on the blocking pool.
util::Result<bool> add_simple_body(const ApiRequestInput& input, RequestParts& parts);

// A multipart/form-data body of the selected form rows (files read whole) and its
// Content-Type header value. Blocks on file reads. `boundary` must not occur in the
// data; a random 128-bit hex text serves.
struct MultipartBody {
  std::string bytes;
  std::string content_type;
};
util::Result<MultipartBody> build_multipart(const std::vector<ApiFormEntry>& rows, const std::string& boundary);

}  // namespace commands
