/*
 * Fetches one URL with libcurl into memory while reporting progress and enforcing a size limit.
 * `Sink` is the state shared between `download` and the write callback `on_body`. Each received
 * chunk first triggers `Sink::start`, which sends kStarted at most once, then is appended and
 * reported as kProgress. `download` configures the handle, blocks in `curl_easy_perform`, turns
 * each way of failing into an error text, and only on success makes sure kStarted went out before
 * sending kFinished. `to_json` gives each event the JSON shape the progress bar reads.
 */
#include "updater/download.hpp"

#include "http/curl.hpp"

namespace updater {
namespace {

// Handed to libcurl as the write callback's user data. `started` keeps kStarted to one event, and
// `too_large` lets `download` tell a size refusal apart from any other write error.
struct Sink {
  CURL* easy;
  const EventSink* on_event;
  std::uint64_t max_size;
  std::string body;
  bool started = false;
  bool too_large = false;

  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    // Read at the first chunk or after the transfer, when the head is in. libcurl leaves -1 when
    // no length was announced, so `content_length` stays empty and JSON shows null.
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    DownloadEvent e{DownloadEvent::Kind::kStarted};
    if (length >= 0) e.content_length = static_cast<std::uint64_t>(length);
    if (*on_event) (*on_event)(e);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  s->start();
  // Example: limit 100, 90 bytes held, a 20-byte chunk gives 110 > 100, so it is refused.
  // Returning a count other than `n` makes libcurl stop the transfer with a write error.
  if (s->body.size() + n > s->max_size) {
    s->too_large = true;
    return 0;
  }
  s->body.append(data, n);
  // Each event carries this chunk's byte count, not the running total.
  if (*s->on_event) (*s->on_event)(DownloadEvent{DownloadEvent::Kind::kProgress, std::nullopt, n});
  return n;
}

}  // namespace

util::Json to_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::kStarted:
      return util::Json{
          {"event", "Started"},
          {"data",
           {{"contentLength", event.content_length ? util::Json(*event.content_length) : util::Json(nullptr)}}}};
    case DownloadEvent::Kind::kProgress:
      return util::Json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::kFinished:
      // kFinished shares the return after the switch, which also answers a kind outside the enum.
      break;
  }
  return util::Json{{"event", "Finished"}};
}

util::Result<std::string> download(const std::string& url, const EventSink& on_event, const DownloadLimits& limits) {
  http::CurlEasy easy = http::new_easy();
  if (!easy) return util::err("download failed: cannot create a libcurl handle");

  Sink sink{easy.get(), &on_event, limits.max_size};
  char error[CURL_ERROR_SIZE] = {};
  // An https URL only follows redirects to https, while an http URL may go to either scheme.
  const bool https = url.starts_with("https://");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // HTTP statuses of 400 and above become CURLE_HTTP_RETURNED_ERROR, which is reported below with
  // the numeric status.
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Seconds to milliseconds: 30 s becomes 30000.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
  // Under 1 byte/s for `stall` seconds ends the transfer, so it ends when no byte arrives for that
  // long.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  // Lets libcurl refuse an announced size above the limit. `on_body` still checks bodies that
  // announce nothing or send more than they announce.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_size));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "kavo-velto-updater/" KAVO_APP_VERSION);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(e);
  // Tested before the generic branch, because an abort from `on_body` shows up in `rc` only as a
  // write error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return util::err("download failed: the archive exceeds the size limit");
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return util::err("download failed: status " + std::to_string(status));
  }
  // The error buffer holds the more specific text when libcurl filled it, otherwise the generic
  // text for `rc` is used.
  if (rc != CURLE_OK) return util::err(std::string("download failed: ") + (error[0] ? error : curl_easy_strerror(rc)));
  sink.start();  // an empty body still had a head
  if (on_event) on_event(DownloadEvent{DownloadEvent::Kind::kFinished});
  return std::move(sink.body);
}

}  // namespace updater
