#include "webui/file_calls.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "commands/atomic_write.hpp"
#include "util/base64.hpp"
#include "util/errno_text.hpp"
#include "util/unique_fd.hpp"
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

// The answer to a range read as compact JSON text, {"data":"<Base64>","size":N}: at most
// `length` bytes from `offset` (fewer at the end of the file, none past it) in padded
// standard Base64, and the file's size. The bytes go through a small slice straight into
// the text, which is the one big buffer a range costs and is passed on as it is: a value
// tree would be serialised again (a scan and a copy of megabytes), and each fresh buffer
// of megabytes is paid for again in page faults, which set the pace of a page hashing a
// big file.
util::Result<std::string> read_range_answer(const std::string& path, std::uint64_t offset, std::size_t length) {
  // Opened without waiting and checked on the descriptor: a FIFO named like a document
  // would otherwise hold this call, and every call behind it, until a writer appears.
  auto opened = commands::open_regular_for_reading(path);
  if (!opened) {
    if (opened.error().not_regular) return util::err(commands::not_regular_file_text(path));
    return util::err("failed to read " + path + ": " + util::errno_text(opened.error().error));
  }
  const util::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::err("failed to read " + path + ": " + util::errno_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t available = offset < file_size ? file_size - offset : 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
  constexpr std::string_view kHead = R"({"data":")";
  const std::string tail = R"(","size":)" + std::to_string(file_size) + "}";
  const std::size_t room = kHead.size() + 4 * ((want + 2) / 3);
  std::string text;
  text.reserve(room + tail.size());
  text.assign(kHead);
  text.resize(room);
  // A multiple of three bytes, so that only the last slice can end in padding.
  unsigned char slice[3 * 16 * 1024];
  std::size_t got = 0, written = kHead.size();
  while (got < want) {
    const std::size_t slice_size = std::min(sizeof slice, want - got);
    std::size_t filled = 0;
    while (filled < slice_size) {
      ssize_t n = ::pread(fd.get(), slice + filled, slice_size - filled, static_cast<off_t>(offset + got + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::err("failed to read " + path + ": " + util::errno_text(errno));
      if (n == 0) break;  // The file shrank since fstat.
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) break;
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written), slice, static_cast<int>(filled)));
    got += filled;
    if (filled < slice_size) break;
  }
  // Neither shrinking nor the tail reallocates: both stay within what was reserved.
  text.resize(written);
  text += tail;
  return text;
}

// A JSON number that is a whole number from 0 up.
std::optional<std::uint64_t> whole_number(const util::Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

void answer_range(const std::string& path, lib::Invocation& call) {
  auto offset = whole_number(call.args, "offset");
  auto length = whole_number(call.args, "length");
  if (!offset || !length || *offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    call.respond(lib::Outcome::kRejected, util::Json(call.command + " needs a path, an offset and a length (whole numbers)"));
    return;
  }
  if (*length > kMaxRangeBytes) {
    call.respond(lib::Outcome::kError, util::Json("a range read is at most 4 MiB: " + std::to_string(*length) + " bytes asked"));
    return;
  }
  auto answer = read_range_answer(path, *offset, static_cast<std::size_t>(*length));
  if (!answer) {
    call.respond(lib::Outcome::kError, util::Json(answer.error()));
    return;
  }
  lib::respond_with_text(call, lib::Outcome::kOk, std::move(*answer));
}

void answer_write(const std::string& path, lib::Invocation& call) {
  auto data = call.args.find("data");
  if (data == call.args.end() || !data->is_string()) {
    call.respond(lib::Outcome::kRejected, util::Json(call.command + " needs a text path and Base64 data"));
    return;
  }
  const auto& text = data->get_ref<const std::string&>();
  if (text.size() / 4 * 3 > kMaxReadBytes) {
    call.respond(lib::Outcome::kError, util::Json("file is larger than 32 MiB: " + path));
    return;
  }
  auto bytes = util::base64_decode(text);
  if (!bytes) {
    call.respond(lib::Outcome::kRejected, util::Json(call.command + " needs data in padded standard Base64"));
    return;
  }
  const std::string_view body(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = commands::write_user_document(path, body); !written) {
    call.respond(lib::Outcome::kError, util::Json(written.error()));
    return;
  }
  call.respond(lib::Outcome::kOk, util::Json(nullptr));
}

}  // namespace

bool owns_file_call(std::string_view command) {
  return command == kReadTextFileCall || command == kReadFileCall || command == kWriteTextFileCall ||
         command == kWriteFileCall || command == kReadFileRangeCall;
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
  if (call.command == kReadFileRangeCall) {
    answer_range(p, call);
    return;
  }
  if (call.command == kWriteFileCall) {
    answer_write(p, call);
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
