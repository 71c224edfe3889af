/*
 * Writes the plain engine's capture records. event appends a new record with a fresh id, the
 * current time and the milliseconds since start. The two updaters find a record by that id and
 * change it in place, and set_http_details adds masked heads and body previews.
 */
#include "capture/records.hpp"

#include "capture/request.hpp"
#include "capture/secrets.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace capture {

namespace {

// Measured on the steady clock, so wall-clock changes do not alter a duration.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

std::string event(state::CaptureEventList& list, std::string_view kind, std::string_view method, std::string_view url,
                  std::optional<std::uint16_t> status, Clock::time_point start, std::uint64_t request_bytes,
                  std::uint64_t response_bytes) {
  state::NetworkCaptureEvent e;
  e.id = state::new_capture_event_id();
  e.timestamp = util::now_rfc3339();
  e.kind = kind;
  e.method = method;
  e.url = mask_target(url);
  e.status = status;
  e.duration_ms = elapsed_ms(start);
  e.request_bytes = request_bytes;
  e.response_bytes = response_bytes;
  e.decrypted = kind == "http";
  // Copied before the record is moved into the list.
  std::string id = e.id;
  state::push_capture_event(list, std::move(e));
  return id;
}

void update_tunnel(state::CaptureEventList& list, std::string_view id, Clock::time_point start, bool active,
                   std::uint64_t request_bytes, std::uint64_t response_bytes) {
  state::update_capture_event(list, id, [&](state::NetworkCaptureEvent& e) {
    e.active = active;
    e.duration_ms = elapsed_ms(start);
    e.request_bytes = request_bytes;
    e.response_bytes = response_bytes;
  });
}

void set_http_details(state::CaptureEventList& list, std::string_view id, std::string_view request_head,
                      const state::BodyTap& request_body, const ResponseSeen& response) {
  state::update_capture_event(list, id, [&](state::NetworkCaptureEvent& e) {
    if (response.error) e.error = *response.error;
    // Trailing white space is trimmed, dropping the blank line that closed the head.
    e.request_headers = mask_head(trim_end(util::lossy_utf8(request_head)), HeadKind::kRequest);
    e.request_body_preview = request_body.preview();
    e.request_body_truncated = request_body.truncated();
    // With fewer than 4 bytes relayed or no complete head, the response fields are emptied while
    // the error set above is kept.
    if (response.relayed < 4 || !response.head) {
      e.response_headers.reset();
      e.response_body_preview.reset();
      e.response_body_truncated = false;
      return;
    }
    e.response_headers = mask_head(trim_end(util::lossy_utf8(*response.head)), HeadKind::kResponse);
    e.response_body_preview = response.body.preview(/*empty_as_text=*/true);
    e.response_body_truncated = response.body.truncated();
  });
}

}  // namespace capture
