#pragma once
// The switch that points the operating system's proxy at a running capture, and the
// restore marker that lets a later run put the previous setting back after a crash.
//
// This build has no platform switch: enabling and checking always answer
// kUnsupportedText. What stays active is the marker handling: without a marker a
// restore answers kNotManaged; a marker left by another build is read and reported
// (never written or removed here).
//
// Every operation may be called from any thread. They serialise on one process-wide
// gate and do their file work while holding it, so an asynchronous caller blocks its
// worker meanwhile. Lock order: the capture slot and the event list before the gate.
// When an operation failed while holding the gate, every later one answers
// kGateBrokenText until the process ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"
#include "util/result.hpp"

namespace system_proxy {

inline constexpr std::string_view kMarkerFileName = "network-capture-proxy.json";
inline constexpr std::string_view kUnsupportedText = "自动设置系统代理目前仅支持 Windows";
inline constexpr std::string_view kGateBrokenText = "系统代理状态锁已损坏";

// Answers the application's local data directory (it need not exist yet).
using DataDirResolver = std::function<util::Result<std::filesystem::path>()>;

enum class ProxyRestoreOutcome {
  kRestored,           // the previous setting was put back
  kChangedExternally,  // someone else changed the setting meanwhile; left alone
  kNotManaged,         // nothing to restore
};

// "restored", "changed_externally", "not_managed".
std::string_view to_string(ProxyRestoreOutcome outcome);

// The setting before a capture took it over. Absent or null keys read as not set.
struct ProxySnapshot {
  std::optional<std::uint32_t> enabled;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> auto_config_url;
  std::optional<std::uint32_t> auto_detect;
  std::optional<std::vector<std::uint8_t>> default_connection_settings;
  std::optional<std::vector<std::uint8_t>> saved_legacy_settings;

  static constexpr std::string_view kRecordName = "ProxySnapshot";
  static constexpr record::Unknown kUnknown = record::Unknown::kIgnore;
  static constexpr bool kArrayForm = false;
  template <class F>
  static void fields(F& f, ProxySnapshot& r) {
    f.optional("enabled", r.enabled);
    f.optional("server", r.server);
    f.optional("bypass", r.bypass);
    f.optional("auto_config_url", r.auto_config_url);
    f.optional("auto_detect", r.auto_detect);
    f.optional("default_connection_settings", r.default_connection_settings);
    f.optional("saved_legacy_settings", r.saved_legacy_settings);
  }
};

// The content of the restore marker. Unknown keys are ignored; a key given twice is
// refused.
struct ProxyMarker {
  ProxySnapshot previous;
  std::string applied_server;  // the proxy server value the capture applied

  static constexpr std::string_view kRecordName = "ProxyMarker";
  static constexpr record::Unknown kUnknown = record::Unknown::kIgnore;
  static constexpr bool kArrayForm = false;
  template <class F>
  static void fields(F& f, ProxyMarker& r) {
    f.required("previous", r.previous);
    f.required("applied_server", r.applied_server);
  }
};

// The marker file inside the data directory, which is created with any missing
// parents. Errors: the resolver's text or the file system's.
util::Result<std::filesystem::path> marker_path(const DataDirResolver& data_dir);

// Puts back the setting recorded in the marker. No marker (or one whose metadata
// cannot be read): kNotManaged. An unreadable marker: "无法读取系统代理恢复信息：<e>";
// a malformed one: "系统代理恢复信息已损坏：<e>"; a well-formed one on this platform:
// kUnsupportedText, and the marker stays.
util::Result<ProxyRestoreOutcome> restore(const DataDirResolver& data_dir);

// Restores any leftover setting first (its error is the answer), then points the
// system proxy at 127.0.0.1:`port`. On this platform the last step answers
// kUnsupportedText.
util::Status enable(const DataDirResolver& data_dir, std::uint16_t port);

// Whether the system proxy still points at the capture on `port`. On this platform
// always kUnsupportedText.
util::Result<bool> is_active(std::uint16_t port);

}  // namespace system_proxy
