/*
 * Shapes a raw HTTP response for the interface. It looks up reason phrases by status code, groups
 * header rows by lower-cased name, picks the Content-Type, and encodes the body as text or Base64.
 * A caller reads the content type with `response_content_type` and passes it to `encode_body`,
 * which fills the size, body and encoding fields of `ApiResponseOutput`.
 */
#include "commands/api_response.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "commands/api_request_parts.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

struct Phrase {
  std::uint16_t code;
  std::string_view text;
};

// The IANA registry's phrases, except where the interface was built against the older
// wording (203, 413, 418, 422, 510).
constexpr std::array<Phrase, 62> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// Only ASCII letters are lowered; other bytes, including UTF-8 ones, pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool text_like(std::string_view type) {
  // Expects a lower-cased type: a "text/" prefix or a marker anywhere matches, so
  // "application/problem+json; charset=utf-8" is text.
  if (type.rfind("text/", 0) == 0) return true;
  for (std::string_view marker : {"json", "xml", "javascript", "x-www-form-urlencoded", "graphql"}) {
    if (type.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view status_text(std::uint16_t status) {
  // Binary search needs `kPhrases` sorted by code; for 299 it lands on 300, the codes differ, and
  // the result is an empty view.
  auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), status,
                             [](const Phrase& p, std::uint16_t c) { return p.code < c; });
  return it != kPhrases.end() && it->code == status ? it->text : std::string_view();
}

// Names are lower-cased and rows of the same name are kept together, in order of first appearance:
// [Set-Cookie a, Date d, set-cookie b] gives set-cookie a, set-cookie b, date d.
std::vector<ApiEntry> group_headers(const std::vector<std::pair<std::string, std::string>>& raw) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const std::string*>> values;
  for (const auto& [name, value] : raw) {
    std::string key = ascii_lower(name);
    auto [it, fresh] = values.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(&value);
  }
  std::vector<ApiEntry> out;
  out.reserve(raw.size());
  for (const auto& key : order) {
    // Each value is made valid UTF-8 lossily, and every row is marked enabled.
    for (const auto* value : values[key]) out.push_back(ApiEntry{key, util::lossy_utf8(*value), true});
  }
  return out;
}

// Only the first Content-Type row counts; a value holding a control byte other than tab, or a
// non-ASCII byte, gives "" (no type).
std::string response_content_type(const std::vector<std::pair<std::string, std::string>>& raw) {
  for (const auto& [name, value] : raw) {
    if (ascii_lower(name) != "content-type") continue;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return "";
    }
    return ascii_lower(value);
  }
  return "";
}

void encode_body(std::string bytes, std::string_view content_type, ApiResponseOutput& out) {
  // The size is taken before any conversion. A non-text type whose bytes are valid UTF-8 is still
  // sent as text, and only invalid bytes become Base64.
  out.size_bytes = bytes.size();
  if (text_like(content_type)) {
    out.body = util::lossy_utf8(bytes);
    out.body_encoding = "text";
  } else if (util::is_valid_utf8(bytes)) {
    out.body = std::move(bytes);
    out.body_encoding = "text";
  } else {
    out.body = base64(bytes);
    out.body_encoding = "base64";
  }
}

}  // namespace commands
