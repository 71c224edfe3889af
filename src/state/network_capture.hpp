#pragma once
// The running capture and its records. One capture at most runs; it sits in
// AppState::network_capture. The event list is shared by the capture's commands and
// every connection task of its engine; each of them takes the list's lock for one
// append or one update only.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/one_shot.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace state {

// Only the newest records are kept.
inline constexpr std::size_t kMaxCaptureEvents = 500;
// A body preview is at most this many bytes of the body.
inline constexpr std::size_t kBodyPreviewBytes = 65536;

struct NetworkCaptureEvent {
  std::string id;
  std::string timestamp;
  std::string kind;  // "http", "connect" or "https"
  std::string method;
  std::string url;
  std::optional<std::uint16_t> status;
  std::uint64_t duration_ms = 0;
  std::uint64_t request_bytes = 0;
  std::uint64_t response_bytes = 0;
  bool active = false;
  bool decrypted = false;
  std::optional<std::string> request_headers;
  std::optional<std::string> response_headers;
  std::optional<std::string> request_body_preview;
  std::optional<std::string> response_body_preview;
  bool request_body_truncated = false;
  bool response_body_truncated = false;
  // Why the exchange did not complete as relayed (the upstream broke off, the request
  // pointed back at the proxy); null for an exchange without a fault of ours to report.
  std::optional<std::string> error;
};

// Texts a record's `error` carries. Those ending in "：" are followed by a detail (the
// TLS library's reason, for instance).
inline constexpr std::string_view kUpstreamBrokeOffText = "上游连接中断";
inline constexpr std::string_view kSelfLoopText = "请求指向抓包代理自身，已拒绝";
inline constexpr std::string_view kResolveFailedText = "无法解析服务器地址";
inline constexpr std::string_view kConnectFailedText = "无法连接到服务器";
inline constexpr std::string_view kConnectTimedOutText = "连接服务器超时";
inline constexpr std::string_view kCertificateFailedText = "证书验证失败：";
inline constexpr std::string_view kTlsFailedText = "TLS 握手失败：";
inline constexpr std::string_view kSendFailedText = "请求未能发送到服务器";
inline constexpr std::string_view kNoResponseText = "服务器没有返回响应";
inline constexpr std::string_view kBadResponseText = "服务器的响应不是 HTTP/1.x";
inline constexpr std::string_view kResponseTimedOutText = "等待服务器响应超时";

// The record as the interface receives it (keys sorted, absent fields null).
util::Json to_json(const NetworkCaptureEvent& event);

using CaptureEventList = util::Guarded<std::deque<NetworkCaptureEvent>>;
using CaptureEvents = std::shared_ptr<CaptureEventList>;

// Appends `event`; the oldest records go once more than kMaxCaptureEvents are held.
// A broken list drops the record.
void push_capture_event(CaptureEventList& list, NetworkCaptureEvent event);

// Runs `change` on the record with `id`; nothing when there is none or the list is
// broken. The search starts at the newest end, where an exchange's own record sits
// while it is being updated.
template <class F>
void update_capture_event(CaptureEventList& list, std::string_view id, F&& change) {
  auto held = list.lock();
  if (!held) return;
  auto& events = **held;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->id == id) {
      change(*it);
      return;
    }
  }
}

// A new record id: 128 random bits as 32 lower-case hexadecimal digits.
std::string new_capture_event_id();

// The first kBodyPreviewBytes of a body as text (invalid UTF-8 replaced).
std::string body_preview(std::string_view body);

// Collects a body that passes through in pieces: keeps the preview's bytes and counts
// the rest, so no body is ever held whole.
class BodyTap {
 public:
  void add(std::string_view piece);
  std::uint64_t size() const { return size_; }
  bool truncated() const { return size_ > kBodyPreviewBytes; }
  // Null when nothing passed, unless `empty_as_text`.
  std::optional<std::string> preview(bool empty_as_text = false) const;

 private:
  std::string kept_;
  std::uint64_t size_ = 0;
};

// Why an engine ended on its own (its listener failed, it could not start); empty while
// it runs or when it was stopped. Written once by the engine, read by the status.
using CaptureEngineEnd = std::shared_ptr<util::Guarded<std::optional<std::string>>>;
CaptureEngineEnd new_capture_engine_end();
// Notes `reason` unless a reason is already noted.
void note_capture_engine_end(const CaptureEngineEnd& end, std::string reason);
// The noted reason, if the engine ended on its own.
std::optional<std::string> capture_engine_end_reason(const CaptureEngineEnd& end);

// Time limits of both engines. The defaults are the desktop's; tests shorten them.
struct CaptureLimits {
  // Plain engine: the whole head of a request, however slowly its bytes come.
  std::chrono::milliseconds request_head{30000};
  // Decrypting engine: how long exchanges still running when the capture stops may go
  // on before their connections are closed.
  std::chrono::milliseconds stop_grace{10000};
};

struct NetworkCaptureRuntime {
  std::uint16_t port = 0;
  bool proxy_managed = false;
  bool decrypted = false;
  std::optional<std::filesystem::path> ca_cert_path;
  CaptureEvents events;
  // Sent (or dropped) to stop the engine.
  std::optional<platform::OneShot<std::monostate>::Sender> shutdown;
  CaptureEngineEnd ended;
};

}  // namespace state
