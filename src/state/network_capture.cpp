/*
 * Builds and keeps network capture records. to_json turns a record into the interface's JSON, and
 * push_capture_event appends it under the shared list's lock, trimming the list to the newest
 * kMaxCaptureEvents. BodyTap counts a streamed body's bytes but keeps only the first
 * kBodyPreviewBytes for its preview. The engine-end slot holds the first reason an engine stopped
 * by itself, for the status to read.
 */
#include "state/network_capture.hpp"

#include <openssl/rand.h>

#include "util/random.hpp"
#include "util/utf8.hpp"

namespace state {

namespace {

util::Json optional_text(const std::optional<std::string>& value) {
  // An absent value becomes JSON null, so every key is always present.
  return value ? util::Json(*value) : util::Json(nullptr);
}

}  // namespace

util::Json to_json(const NetworkCaptureEvent& e) {
  // Keys in ascending byte order, like every generic value the interface receives.
  return util::Json{
      {"active", e.active},
      {"decrypted", e.decrypted},
      {"duration_ms", e.duration_ms},
      {"error", optional_text(e.error)},
      {"id", e.id},
      {"kind", e.kind},
      {"method", e.method},
      {"request_body_preview", optional_text(e.request_body_preview)},
      {"request_body_truncated", e.request_body_truncated},
      {"request_bytes", e.request_bytes},
      {"request_headers", optional_text(e.request_headers)},
      {"response_body_preview", optional_text(e.response_body_preview)},
      {"response_body_truncated", e.response_body_truncated},
      {"response_bytes", e.response_bytes},
      {"response_headers", optional_text(e.response_headers)},
      {"status", e.status ? util::Json(*e.status) : util::Json(nullptr)},
      {"timestamp", e.timestamp},
      {"url", e.url},
  };
}

void push_capture_event(CaptureEventList& list, NetworkCaptureEvent event) {
  auto held = list.lock();
  if (!held) return;
  auto& events = **held;
  // Push first, then trim: with 500 held, the 501st record makes 501, and the oldest is dropped to
  // get back to 500.
  events.push_back(std::move(event));
  while (events.size() > kMaxCaptureEvents) events.pop_front();
}

// From OpenSSL's generator (seeded by the system's) rather than a system call per
// record: a busy capture makes one record per exchange.
std::string new_capture_event_id() {
  unsigned char bytes[16];
  // Any result other than 1 means OpenSSL gave no bytes, so the id comes from util::random_hex128
  // instead.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return util::random_hex128();
  return util::to_hex(bytes, sizeof bytes);
}

std::string body_preview(std::string_view body) { return util::lossy_utf8(body.substr(0, kBodyPreviewBytes)); }

void BodyTap::add(std::string_view piece) {
  size_ += piece.size();
  // Example: with 65530 bytes kept, a 10-byte piece keeps 6 bytes and adds 10 to size_. Once the
  // preview is full, pieces are only counted.
  if (kept_.size() < kBodyPreviewBytes) kept_.append(piece.substr(0, kBodyPreviewBytes - kept_.size()));
}

std::optional<std::string> BodyTap::preview(bool empty_as_text) const {
  // Tested on size_, not kept_, so any body that passed bytes gets a preview.
  if (size_ == 0 && !empty_as_text) return std::nullopt;
  return util::lossy_utf8(kept_);
}

CaptureEngineEnd new_capture_engine_end() {
  return std::make_shared<util::Guarded<std::optional<std::string>>>();
}

void note_capture_engine_end(const CaptureEngineEnd& end, std::string reason) {
  if (!end) return;
  auto held = end->lock();
  if (held && !**held) **held = std::move(reason);
}

std::optional<std::string> capture_engine_end_reason(const CaptureEngineEnd& end) {
  if (!end) return std::nullopt;
  auto held = end->lock();
  // A broken lock is reported as a fixed reason rather than as a running engine.
  if (!held) return std::string("抓包代理状态不可用");
  return **held;
}

}  // namespace state
