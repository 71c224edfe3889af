/*
 * Writes, reads and removes the crash report file in the data directory. install_panic_hook puts
 * write_report in front of the previous hook, so a panic first records a report, unless an
 * actionable one is already there, and then reaches the earlier hook. The next start reads the
 * report through pending_crash_report and removes it with clear_crash_report.
 */
#include "crash/crash_report.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "crash/panic.hpp"
#include "record/document.hpp"
#include "record/record.hpp"
#include "util/time.hpp"

namespace crash {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& path, std::string* error) {
  std::error_code ec;
  // An ifstream can open a directory, so the check is repeated after opening; errno is set first
  // so that the message names a directory.
  if (fs::is_directory(path, ec)) errno = EISDIR;
  std::ifstream in(path, std::ios::binary);
  if (!in || fs::is_directory(path, ec)) {
    if (error)
      *error = "failed to read " + path.string() + ": " + std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string report_json(std::string_view message, std::string_view location) {
  util::SortedJson report = {
      {"kind", kPanicKind},   {"at", util::now_rfc3339()},       {"reason", message.empty() ? kDefaultReason : message},
      {"location", location}, {"app_version", KAVO_APP_VERSION}, {"platform", "linux"},
  };
  return util::dump_compact(report);
}

void write_report(const fs::path& data_dir, std::string_view message, std::string_view location) {
  try {
    std::string bytes = report_json(message, location);
    const fs::path path = data_dir / kReportFile;
    // Only an actionable report stops the write: a file that cannot be read or parsed, or that is
    // not actionable, is overwritten, so the first actionable crash is kept.
    if (auto existing = read_file(path, nullptr)) {
      auto parsed = record::parse_document(*existing);
      if (parsed && is_actionable_crash_report(*parsed)) return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } catch (...) {
    // The hook must never fail on its own account.
  }
}

void install_panic_hook(const fs::path& data_dir) {
  PanicHook previous = take_hook();
  set_hook([data_dir, previous = std::move(previous)](std::string_view message, std::string_view location) {
    write_report(data_dir, message, location);
    if (previous) previous(message, location);
  });
}

bool is_actionable_crash_report(const util::Json& report) {
  if (!report.is_object()) return false;
  auto kind = report.find("kind");
  if (kind == report.end() || !kind->is_string()) return false;
  // Example: the kind "native_panic" always counts; the kind "crash" needs a non-empty string
  // location, so "a.cpp:3" counts and "" does not.
  if (*kind == kPanicKind) return true;
  if (*kind != "crash") return false;
  auto location = report.find("location");
  return location != report.end() && location->is_string() && !location->get_ref<const std::string&>().empty();
}

util::Result<util::Json> pending_crash_report(const fs::path& data_dir) {
  const fs::path path = data_dir / kReportFile;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return util::Json(nullptr);
  std::string error;
  auto text = read_file(path, &error);
  if (!text) return util::err(error);
  auto report = record::parse_document(*text);
  // write_report overwrites such a file, but here an unparseable file is an error rather than
  // null.
  if (!report) return util::err(std::move(report).error());
  if (!is_actionable_crash_report(*report)) return util::Json(nullptr);
  return std::move(*report);
}

util::Status clear_crash_report(const fs::path& data_dir) {
  const fs::path path = data_dir / kReportFile;
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  // symlink_status lets a dangling link still be removed; remove returning false without an error
  // means the file is already gone, which counts as cleared.
  if (ec) return {};
  if (!fs::remove(path, ec) && ec) return util::err("failed to remove " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace crash
