#pragma once
// Fetching an update archive with progress events. Blocking: callers run it on the
// runtime's blocking pool, and the events are delivered on that thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace updater {

struct DownloadEvent {
  enum class Kind { kStarted, kProgress, kFinished };
  Kind kind = Kind::kStarted;
  std::optional<std::uint64_t> content_length;  // kStarted: the announced size, if any
  std::uint64_t chunk_length = 0;               // kProgress: bytes in this chunk
};

// The form the interface's progress bar reads:
//   {"event":"Started","data":{"contentLength":N|null}}
//   {"event":"Progress","data":{"chunkLength":N}}
//   {"event":"Finished"}
util::Json to_json(const DownloadEvent& event);

using EventSink = std::function<void(const DownloadEvent&)>;

struct DownloadLimits {
  std::chrono::seconds connect{30};
  std::chrono::seconds stall{60};         // no byte for this long ends the download
  std::uint64_t max_size = 512ull << 20;  // bytes; a larger archive is refused
};

// GETs `url` (http or https; redirects are followed, only to https when `url` is
// https) and answers the body. Events: one kStarted once the answer head is in, one
// kProgress per received chunk, one kFinished after the last byte; none after a failure.
util::Result<std::string> download(const std::string& url, const EventSink& on_event,
                                   const DownloadLimits& limits = {});

}  // namespace updater
