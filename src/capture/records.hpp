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

// Appends a finished record without heads or previews and answers its id.
std::string event(state::CaptureEventList& list, std::string_view kind, std::string_view method, std::string_view url,
                  std::optional<std::uint16_t> status, Clock::time_point start, std::uint64_t request_bytes,
                  std::uint64_t response_bytes);

void update_tunnel(state::CaptureEventList& list, std::string_view id, Clock::time_point start, bool active,
                   std::uint64_t request_bytes, std::uint64_t response_bytes);

// What a relayed response left for its record: the head (when complete, up to and
// including "\r\n\r\n") and the body that followed it within the relayed bytes.
struct ResponseSeen {
  std::optional<std::string> head;
  state::BodyTap body;
  std::uint64_t relayed = 0;
  std::optional<std::uint16_t> status;  // from the first line of the relayed bytes
  bool broken_off = false;               // the server's connection failed before its end
};

// Fills heads and previews: the request's head and its body (as sent upstream), and
// the response as relayed.
void set_http_details(state::CaptureEventList& list, std::string_view id, std::string_view request_head,
                      const state::BodyTap& request_body, const ResponseSeen& response);

}  // namespace capture
