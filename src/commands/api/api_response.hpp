#pragma once
// Turning a received response into the `ApiResponseOutput` the interface shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/api/api_types.hpp"
#include "http/content_coding.hpp"

namespace commands {

inline constexpr std::size_t kMaxResponseBodyBytes = 5'242'880;  // 5 MiB

// The reason phrase of one of 62 standard codes, or "" for any other code.
std::string_view status_text(std::uint16_t status);

// One row per value, every value of a name next to the first row of that name, names
// lower-cased, values read as UTF-8 with bad sequences replaced. `raw` is in arrival
// order.
std::vector<ApiEntry> group_headers(const std::vector<std::pair<std::string, std::string>>& raw);

// The first Content-Type value, lower-cased, if it is printable ASCII (or tab); "" else.
std::string response_content_type(const std::vector<std::pair<std::string, std::string>>& raw);

// Fills body, body_encoding and size_bytes: text-like types are decoded lossily, other
// bodies stay text when they are valid UTF-8 and become Base64 otherwise.
void encode_body(std::string bytes, std::string_view content_type, ApiResponseOutput& out);

// The body of the final response as it arrives. At most 5 MiB is read off the wire and
// kept as it came; when the response names content codings this client reads, the body
// is decoded as well, to at most 5 MiB. A body that cannot be decoded is answered as
// the bytes that came, never as lossy text. Not thread-safe.
class ResponseBody {
 public:
  // The head has ended: its fields tell the codings.
  void start(const std::vector<std::pair<std::string, std::string>>& headers);
  // One piece of the body; false when reading must stop (a 5 MiB cap was reached).
  bool take(std::string_view data);
  // The whole body has come.
  void finish();
  bool truncated() const { return truncated_; }
  // Fills body, body_encoding, size_bytes, truncated and content_coding.
  void answer(std::string_view content_type, ApiResponseOutput& out) &&;

 private:
  std::string received_;
  bool truncated_ = false;
  std::optional<std::string> codings_;  // set when the response named codings
  std::optional<http::ContentDecoder> decoder_;
  std::string decoded_;
  std::string error_;  // why the body is not decoded
};

}  // namespace commands
