#pragma once
// Turning a received response into the `ApiResponseOutput` the interface shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/api/api_types.hpp"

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

}  // namespace commands
