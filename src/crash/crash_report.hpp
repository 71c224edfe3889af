#pragma once
// Crash reports: the panic hook writes "crash-report.json" into the data directory so
// that the next start can show it; a report that matters is never overwritten.

#include <filesystem>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace crash {

inline constexpr std::string_view kReportFile = "crash-report.json";
inline constexpr std::string_view kPanicKind = "native_panic";

// The report object of one panic, keys in sorted order, compact.
std::string report_json(std::string_view message, std::string_view location);

// Writes the report unless an actionable one is already there. Never throws.
void write_report(const std::filesystem::path& data_dir, std::string_view message, std::string_view location);

// Installs the report writer in front of the current panic hook.
void install_panic_hook(const std::filesystem::path& data_dir);

bool is_actionable_crash_report(const util::Json& report);

// The pending report when actionable, else null; the file is left in place.
util::Result<util::Json> pending_crash_report(const std::filesystem::path& data_dir);
util::Status clear_crash_report(const std::filesystem::path& data_dir);

}  // namespace crash
