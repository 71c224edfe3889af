#pragma once
// The self-updater: asks the update server whether a newer build exists, downloads
// its archive, checks the Ed25519 signature, unpacks it and puts the new executable
// in place of the running one; `restart` (install.hpp) then starts it.
//
// The interface reaches this API through the shell's plug-in calls (updater/plugin.hpp),
// in this order:
//   1. `check(runtime, {})` → an `Update` to show (its version and notes), or nullopt;
//      an error shows "检查更新失败，请稍后重试。".
//   2. `download_and_install(runtime, {}, update, sink)`, with `sink` forwarding
//      `to_json(event)` to the progress bar (the events arrive on a blocking-pool
//      thread, so a channel's `send` or the shell's `post_main` is the way across);
//      an error shows "更新安装失败，请稍后重试。" — its text names the cause (for
//      example that the program's folder is not writable) for the log.
//   3. `restart()` once the interface has let the user save their work.
//
// Update server: GET {base_url}/updates/latest.json answers 200 with
//   {"version": "0.4.6", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "url": "https://.../kavo-velto-0.4.6.gz", "signature": "<Base64 Ed25519>"}
// or 204 when there is nothing to offer. The archive is the executable compressed with
// gzip; the signature covers the archive bytes exactly as served. Unknown manifest
// fields are ignored so the server can add some later.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"
#include "updater/download.hpp"
#include "util/result.hpp"

namespace updater {

namespace net = boost::asio;

inline constexpr std::string_view kManifestPath = "/updates/latest.json";

// The build settings KAVO_UPDATE_BASE_URL and KAVO_UPDATE_PUBLIC_KEY.
std::string_view default_base_url();
std::string_view default_public_key();

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  static constexpr std::string_view kRecordName = "Manifest";
  template <class F>
  static void fields(F& f, Manifest& r) {
    f.required("version", r.version);
    f.optional("notes", r.notes);
    f.optional("pub_date", r.pub_date);
    f.required("url", r.url);
    f.required("signature", r.signature);
  }
};

// A manifest that offers a version newer than the running one.
struct Update {
  Manifest manifest;
  std::string current_version;
};

// Everything here has the production value by default; tests point it elsewhere.
// None of it is a user setting.
struct Settings {
  std::string base_url{default_base_url()};      // no trailing slash
  std::string public_key{default_public_key()};  // Base64 of the 32-byte key
  std::string current_version = KAVO_APP_VERSION;
  std::filesystem::path executable;  // the file to replace; empty = the running program
  std::chrono::milliseconds check_time_limit{30'000};
  DownloadLimits download;
  std::size_t max_executable_size = 1024ull << 20;  // unpacked bytes
};

// Errors: "update check failed: …" (network or status), "invalid update manifest: …"
// (decoder text, or a version/url that is not acceptable).
net::awaitable<util::Result<std::optional<Update>>> check(platform::Runtime& runtime, Settings settings);

// Downloads, verifies and installs `update`. Nothing is replaced unless the signature
// matches and the archive unpacks. A folder the user cannot write to is refused
// before anything is downloaded (text: `not_writable_text`).
net::awaitable<util::Status> download_and_install(platform::Runtime& runtime, Settings settings, Update update,
                                                  EventSink on_event);

}  // namespace updater
