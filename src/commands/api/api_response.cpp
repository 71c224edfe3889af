/*
 * Turns a received response into the ApiResponseOutput the interface shows: the reason phrase,
 * header rows grouped by name, the Content-Type, and the body as text or Base64. ResponseBody is
 * driven in order: start with the final head's fields, take for each arriving piece until it
 * answers false, finish once the body ends, then answer, which consumes it. It keeps the raw bytes
 * up to the cap and, when a decoder was built, decoded bytes alongside them. If decoding fails or
 * the coding is unsupported, the raw bytes are answered instead.
 */
#include "commands/api/api_response.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "commands/api/api_request_parts.hpp"
#include "http/status.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

bool text_like(std::string_view type) {
  // Matching is by substring on the lower-cased type, so application/problem+json and
  // image/svg+xml also count as text.
  if (type.rfind("text/", 0) == 0) return true;
  for (std::string_view marker : {"json", "xml", "javascript", "x-www-form-urlencoded", "graphql"}) {
    if (type.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view status_text(std::uint16_t status) { return http::reason_phrase(status).value_or(std::string_view()); }

std::vector<ApiEntry> group_headers(const std::vector<std::pair<std::string, std::string>>& raw) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const std::string*>> values;
  // For example Set-Cookie:a, Date:d, set-cookie:b become set-cookie a, set-cookie b, date d. The
  // stored pointers point into raw, which outlives this function.
  for (const auto& [name, value] : raw) {
    std::string key = util::ascii_lower(name);
    auto [it, fresh] = values.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(&value);
  }
  std::vector<ApiEntry> out;
  out.reserve(raw.size());
  for (const auto& key : order) {
    for (const auto* value : values[key]) out.push_back(ApiEntry{key, util::lossy_utf8(*value), true});
  }
  return out;
}

std::string response_content_type(const std::vector<std::pair<std::string, std::string>>& raw) {
  for (const auto& [name, value] : raw) {
    // Only the first Content-Type decides; if it holds a non-printable byte the answer is "", even
    // when a later one is clean.
    if (util::ascii_lower(name) != "content-type") continue;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return "";
    }
    return util::ascii_lower(value);
  }
  return "";
}

void encode_body(std::string bytes, std::string_view content_type, ApiResponseOutput& out) {
  out.size_bytes = bytes.size();
  // size_bytes counts bytes before encoding. Text-like types become text even when invalid UTF-8;
  // other types become text only when already valid.
  if (text_like(content_type)) {
    out.body = util::lossy_utf8(bytes);
    out.body_encoding = "text";
  } else if (util::is_valid_utf8(bytes)) {
    out.body = std::move(bytes);
    out.body_encoding = "text";
  } else {
    out.body = util::base64_encode(bytes);
    out.body_encoding = "base64";
  }
}

void ResponseBody::start(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> values;
  for (const auto& [name, value] : headers) {
    if (util::ascii_iequals(name, "content-encoding")) values.push_back(value);
  }
  if (values.empty()) return;
  std::string named;
  // Names are lower-cased and joined for display, so "Gzip" and "br" become "gzip, br".
  for (const auto& v : values) named += (named.empty() ? "" : ", ") + util::ascii_lower(v);
  auto decoder = http::ContentDecoder::for_codings(values);
  if (!decoder) {
    codings_ = std::move(named);
    error_ = "unsupported coding: " + decoder.error();
    return;
  }
  // An empty decoder means identity only; codings_ stays unset and the body is reported as
  // uncoded.
  if (!*decoder) return;  // identity only
  codings_ = std::move(named);
  decoder_ = std::move(**decoder);
}

bool ResponseBody::take(std::string_view data) {
  // received_ never grows past the cap, so this cannot underflow. For example, with 10 bytes of
  // room and 30 arriving, 10 are kept, the body is marked truncated and false is returned.
  const std::size_t room = kMaxResponseBodyBytes - received_.size();
  const bool fits = data.size() <= room;
  if (!fits) data = data.substr(0, room);
  received_.append(data);
  if (decoder_) {
    // The decoder sees only the bytes that were kept, and its output has the same cap; kFull stops
    // reading even while the raw body still has room.
    switch (decoder_->feed(data, decoded_, kMaxResponseBodyBytes)) {
      case http::ContentDecoder::Outcome::kMore:
        break;
      case http::ContentDecoder::Outcome::kFull:
        truncated_ = true;
        return false;
      // After a decoding failure, raw bytes keep being collected, so answer can fall back to them.
      case http::ContentDecoder::Outcome::kFailed:
        error_ = decoder_->error();
        decoder_.reset();
        decoded_.clear();
        break;
    }
  }
  if (!fits) truncated_ = true;
  return fits;
}

void ResponseBody::finish() {
  // An empty body is never finished, so a decoder cannot fail on a stream that never started.
  if (decoder_ && !received_.empty() && decoder_->finish() == http::ContentDecoder::Outcome::kFailed) {
    error_ = decoder_->error();
    decoder_.reset();
    decoded_.clear();
  }
}

void ResponseBody::answer(std::string_view content_type, ApiResponseOutput& out) && {
  out.truncated = truncated_;
  // An empty body has nothing to decode, whatever its head says.
  if (!codings_ || received_.empty()) {
    encode_body(std::move(received_), content_type, out);
    return;
  }
  ApiContentCoding coding;
  coding.codings = std::move(*codings_);
  coding.received_bytes = received_.size();
  if (decoder_) {
    coding.decoded = true;
    encode_body(std::move(decoded_), content_type, out);
  } else {
    coding.error = std::move(error_);
    // Still coded: whatever the type says, these bytes are no text to repair.
    encode_body(std::move(received_), "", out);
  }
  out.content_coding = std::move(coding);
}

}  // namespace commands
