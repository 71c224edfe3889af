#include "webui/file_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "commands/atomic_write.hpp"
#include "util/base64.hpp"
#include "util/errno_text.hpp"
#include "util/utf8.hpp"

namespace webui {
namespace {

util::Result<std::string> read_bounded(const std::string& path) {
  auto opened = commands::open_regular_for_reading(path);
  if (!opened) {
    if (opened.error().not_regular) return util::err(commands::not_regular_file_text(path));
    return util::err("failed to read " + path + ": " + util::errno_text(opened.error().error));
  }
  const int fd = opened->get();
  std::string out;
  char buf[65536];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxReadBytes) return util::err("file is larger than 32 MiB: " + path);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (error != 0) return util::err("failed to read " + path + ": " + util::errno_text(error));
  return out;
}

}  // namespace

bool owns_file_call(std::string_view command) {
  return command == kReadTextFileCall || command == kReadFileCall || command == kWriteTextFileCall;
}

void handle_file_call(platform::Shell& shell, lib::Invocation call) {
  auto path = call.args.is_object() ? call.args.find("path") : call.args.end();
  if (path == call.args.end() || !path->is_string()) {
    call.respond(lib::Outcome::kRejected, util::Json(call.command + " needs a text path"));
    return;
  }
  const std::string p = path->get<std::string>();
  if (!shell.fs_scope().is_allowed(p)) {
    call.respond(lib::Outcome::kError, util::Json("forbidden path: " + p));
    return;
  }
  if (call.command == kWriteTextFileCall) {
    auto text = call.args.find("text");
    if (text == call.args.end() || !text->is_string()) {
      call.respond(lib::Outcome::kRejected, util::Json(call.command + " needs a text path and a text"));
      return;
    }
    if (auto written = commands::write_user_document(p, text->get_ref<const std::string&>()); !written) {
      call.respond(lib::Outcome::kError, util::Json(written.error()));
      return;
    }
    call.respond(lib::Outcome::kOk, util::Json(nullptr));
    return;
  }
  auto bytes = read_bounded(p);
  if (!bytes) {
    call.respond(lib::Outcome::kError, util::Json(bytes.error()));
    return;
  }
  if (call.command == kReadTextFileCall) {
    if (!util::is_valid_utf8(*bytes)) {
      call.respond(lib::Outcome::kError, util::Json("failed to read " + p + ": stream did not contain valid UTF-8"));
      return;
    }
    call.respond(lib::Outcome::kOk, util::Json(std::move(*bytes)));
    return;
  }
  call.respond(lib::Outcome::kOk, util::Json(util::base64_encode(*bytes)));
}

}  // namespace webui
