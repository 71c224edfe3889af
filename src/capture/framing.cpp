/*
 * Tells where an HTTP/1 body ends and whether a client keeps its connection. Header lookups gather
 * every line of one name, lower-cased and comma-joined, and search the result for a token.
 * BodyFraming picks its kind from the head, and then take is fed the bytes after it. It steps
 * through chunk-size lines, chunk data, the line after each chunk and the trailer; a line it
 * cannot read makes the body end only with the close.
 */
#include "capture/framing.hpp"

#include <charconv>

#include "capture/request.hpp"
#include "util/ascii.hpp"

namespace capture {

namespace {

// Longest chunk-size or trailer line taken; a longer one is not a chunked body.
constexpr std::size_t kLineLimit = 8192;

// The values of every header line named `name` (in any letter case), lower-cased and
// joined by ",".
std::string header_values(std::string_view head, std::string_view name) {
  std::string out;
  // Starts past the first line, so a request or status line is never read as a header.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at < head.size()) {
    at += 2;
    const auto end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && util::ascii_iequals(trim_end(line.substr(0, colon)), name)) {
      if (!out.empty()) out += ',';
      // Values keep their leading blanks: "gzip" then "Chunked" become " gzip, chunked", and
      // has_token trims each item.
      out += util::ascii_lower(line.substr(colon + 1));
    }
    at = end;
  }
  return out;
}

// Items are compared exactly, so the token must be given lower-case; an empty string holds no
// token.
bool has_token(const std::string& values, std::string_view token) {
  std::size_t at = 0;
  while (at <= values.size()) {
    auto comma = values.find(',', at);
    std::string_view item = std::string_view(values).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    item = trim_end(item);
    if (item == token) return true;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return false;
}

}  // namespace

bool is_chunked(std::string_view head) { return has_token(header_values(head, "transfer-encoding"), "chunked"); }

bool client_keeps_connection(std::string_view head) {
  const std::string connection = header_values(head, "connection");
  const auto line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const bool http11 = first.size() >= 8 && first.substr(first.size() - 8) == "HTTP/1.1";
  if (has_token(connection, "close")) return false;
  return http11 || has_token(connection, "keep-alive");
}

BodyFraming::BodyFraming(Kind kind, std::uint64_t length)
    : kind_(kind),
      state_(kind == Kind::kChunked ? State::kSizeLine
             : kind == Kind::kNone || (kind == Kind::kLength && length == 0) ? State::kDone
                                                                              : State::kData),
      left_(length) {}

BodyFraming BodyFraming::for_request(std::string_view head) {
  if (is_chunked(head)) return BodyFraming(Kind::kChunked);
  const std::uint64_t length = content_length(head);
  // content_length gives 0 both for no header and for an unreadable one, so either means no body.
  return length ? BodyFraming(Kind::kLength, length) : BodyFraming(Kind::kNone);
}

BodyFraming BodyFraming::for_response(std::string_view head, std::string_view method, std::uint16_t status) {
  if (method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304)
    return BodyFraming(Kind::kNone);
  if (is_chunked(head)) return BodyFraming(Kind::kChunked);
  // Chunked wins over Content-Length; any Content-Length line gives a length body, of 0 bytes when
  // its value is not a number.
  if (!header_values(head, "content-length").empty()) return BodyFraming(Kind::kLength, content_length(head));
  return BodyFraming(Kind::kUntilClose);
}

std::size_t BodyFraming::take(std::string_view bytes) {
  if (kind_ == Kind::kUntilClose) return bytes.size();
  std::size_t used = 0;
  while (used < bytes.size() && state_ != State::kDone) {
    switch (state_) {
      case State::kData: {
        // Takes what is left of the length or chunk, or all the bytes when there are fewer: 4
        // bytes against 10 left leave 6.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - used));
        used += n;
        left_ -= n;
        if (left_ == 0) state_ = kind_ == Kind::kChunked ? State::kDataEnd : State::kDone;
        break;
      }
      case State::kSizeLine:
      case State::kDataEnd:
      case State::kTrailer: {
        const char c = bytes[used++];
        if (c != '\n') {
          line_ += c;
          if (line_.size() > kLineLimit) {
            // Not a chunked body after all: it can only end with the connection.
            kind_ = Kind::kUntilClose;
            return bytes.size();
          }
          break;
        }
        std::string_view line = line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The line after chunk data is dropped whatever it holds.
        if (state_ == State::kDataEnd) {
          state_ = State::kSizeLine;
        } else if (state_ == State::kTrailer) {
          if (line.empty()) state_ = State::kDone;
        } else {
          std::uint64_t size = 0;
          // from_chars stops at the first non-hex character, so "1a;ext" gives a 26-byte chunk; a
          // line with no hex digit at all ends the framing.
          auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (ec != std::errc() || end == line.data()) {
            kind_ = Kind::kUntilClose;
            line_.clear();
            return bytes.size();
          }
          left_ = size;
          state_ = size == 0 ? State::kTrailer : State::kData;
        }
        line_.clear();
        break;
      }
      case State::kDone:
        break;
    }
  }
  // Less than bytes.size() when the body ended inside them: Content-Length 5 fed 12 bytes answers
  // 5, and the rest starts the next message.
  return used;
}

}  // namespace capture
