#include "system_proxy/system_proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include "record/record.hpp"
#include "util/errno_text.hpp"
#include "util/guarded.hpp"

namespace system_proxy {
namespace fs = std::filesystem;

namespace {

// Created on first use so that no start-up ordering matters. Holds no data: it only
// keeps switching, checking and restoring from overlapping.
util::Guarded<std::monostate>& proxy_gate() {
  static util::Guarded<std::monostate> gate;
  return gate;
}

class ReadFd {
 public:
  explicit ReadFd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bare system text on failure: the caller's prefix already says what was read.
util::Result<std::string> read_whole(const fs::path& path) {
  ReadFd fd(path);
  if (fd.get() < 0) return util::err(util::errno_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(util::errno_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The platform half. This build cannot read or change the system proxy setting;
// a platform that can fills these in and writes or removes the marker.
util::Result<ProxyRestoreOutcome> put_back(const fs::path& /*marker_file*/, const ProxyMarker& /*marker*/) {
  return util::err(std::string(kUnsupportedText));
}

util::Status point_at_capture(const fs::path& /*marker_file*/, std::uint16_t /*port*/) {
  return util::err(std::string(kUnsupportedText));
}

util::Result<bool> points_at_capture(std::uint16_t /*port*/) { return util::err(std::string(kUnsupportedText)); }

// REQUIRES: the gate is held.
util::Result<ProxyRestoreOutcome> restore_inner(const DataDirResolver& data_dir) {
  auto path = marker_path(data_dir);
  if (!path) return util::err(std::move(path).error());

  // Any failure to see the marker counts as nothing to restore; only a marker that
  // is there but unusable is worth an error.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return ProxyRestoreOutcome::kNotManaged;

  auto text = read_whole(*path);
  if (!text) return util::err("无法读取系统代理恢复信息：" + text.error());
  auto marker = record::decode_text<ProxyMarker>(*text);
  if (!marker) return util::err("系统代理恢复信息已损坏：" + marker.error());
  return put_back(*path, *marker);
}

}  // namespace

std::string_view to_string(ProxyRestoreOutcome outcome) {
  switch (outcome) {
    case ProxyRestoreOutcome::kRestored:
      return "restored";
    case ProxyRestoreOutcome::kChangedExternally:
      return "changed_externally";
    case ProxyRestoreOutcome::kNotManaged:
      return "not_managed";
  }
  return "not_managed";
}

util::Result<fs::path> marker_path(const DataDirResolver& data_dir) {
  auto dir = data_dir();
  if (!dir) return util::err(std::move(dir).error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return util::err("failed to create directory " + dir->string() + ": " + ec.message());
  return *dir / kMarkerFileName;
}

util::Result<ProxyRestoreOutcome> restore(const DataDirResolver& data_dir) {
  auto gate = proxy_gate().lock();
  if (!gate) return util::err(std::string(kGateBrokenText));
  return restore_inner(data_dir);
}

util::Status enable(const DataDirResolver& data_dir, std::uint16_t port) {
  auto gate = proxy_gate().lock();
  if (!gate) return util::err(std::string(kGateBrokenText));
  if (auto leftover = restore_inner(data_dir); !leftover) return util::err(std::move(leftover).error());
  auto path = marker_path(data_dir);
  if (!path) return util::err(std::move(path).error());
  return point_at_capture(*path, port);
}

util::Result<bool> is_active(std::uint16_t port) {
  auto gate = proxy_gate().lock();
  if (!gate) return util::err(std::string(kGateBrokenText));
  return points_at_capture(port);
}

}  // namespace system_proxy
