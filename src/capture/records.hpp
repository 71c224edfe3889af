#pragma once
// How the plain engine writes its records into the capture's event list.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/network_capture.hpp"

namespace capture {

using Clock = std::chrono::steady_clock;

// Appends a finished record without heads or previews and answers its id. Secret
// query values in `url` are masked.
std::string event(state::CaptureEventList& list, std::string_view kind, std::string_view method, std::string_view url,
                  std::optional<std::uint16_t> status, Clock::time_point start, std::uint64_t request_bytes,
                  std::uint64_t response_bytes);

void update_tunnel(state::CaptureEventList& list, std::string_view id, Clock::time_point start, bool active,
                   std::uint64_t request_bytes, std::uint64_t response_bytes);

// What a relayed response left for its record: the final answer's head (when complete,
// up to and including "\r\n\r\n") and its body, and the count of every byte relayed
// (interim answers included).
struct ResponseSeen {
  std::optional<std::string> head;
  state::BodyTap body;
  std::uint64_t relayed = 0;
  std::optional<std::uint16_t> status;  // from the final answer's first line
  std::optional<std::string> error;     // why the answer is not whole, if it is not
  bool reusable = false;  // ended by its own framing and the client still reads
};

// Fills heads and previews: the request's head and its body (as sent upstream), and
// the response as relayed. Secret header and query values are masked
// (capture/secrets.hpp).
void set_http_details(state::CaptureEventList& list, std::string_view id, std::string_view request_head,
                      const state::BodyTap& request_body, const ResponseSeen& response);

}  // namespace capture
