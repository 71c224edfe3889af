/*
 * Builds what a request carries besides its method and URL: header rows, one Cookie header,
 * authentication and the body, each step appending to the same RequestParts. Only enabled rows
 * with a non-empty key count. Names must be HTTP tokens and values must hold no control characters
 * other than tab. Every body kind is built in memory except multipart, which reads files and so
 * has its own builder that returns the bytes and their Content-Type.
 */
#include "commands/api/api_request_parts.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "record/document.hpp"
#include "record/record.hpp"
#include "url/form.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/echo.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

// The key is tested before trimming, so a key of only spaces is selected and then fails as an
// empty header name.
bool selected(const ApiEntry& row) { return row.enabled && !row.key.empty(); }
bool selected(const ApiFormEntry& row) { return row.enabled && !row.key.empty(); }

// Multipart names are written inside double quotes; the bytes that would end the
// quoted string or the header line are percent-encoded the way browsers do it.
std::string quoted_form_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Only the quote, CR and LF are encoded; for example the name a"b is written as "a%22b".
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  // Bytes 0x80 and above fail every range, so non-ASCII names are rejected.
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view s) {
  for (unsigned char c : s) {
    // For example "a\tb" passes, while "a\r\nX: y" fails at the CR; UTF-8 bytes pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_framing_header(std::string_view name) {
  // Trimmed first, so " Content-Length" still counts as framing.
  name = util::trim_white_space(name);
  return util::ascii_iequals(name, "Content-Length") || util::ascii_iequals(name, "Transfer-Encoding");
}

bool RequestParts::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (util::ascii_iequals(n, name)) return true;
  }
  return false;
}

util::Status add_header_rows(const ApiRequestInput& input, RequestParts& parts) {
  for (const auto& row : input.headers) {
    if (!selected(row)) continue;
    // The multipart body brings its own Content-Type with the boundary.
    if (input.body_type == "multipart" && util::ascii_iequals(row.key, "content-type") &&
        util::ascii_lower(row.value).rfind("multipart/form-data", 0) == 0) {
      continue;
    }
    // Framing rows are dropped silently, before their name is validated.
    if (is_framing_header(row.key)) continue;
    std::string_view name = util::trim_white_space(row.key);
    if (!is_http_token(name)) return util::err("无效的请求头名称：" + util::echo(row.key));
    if (!is_valid_header_value(row.value)) return util::err("请求头 " + util::echo(row.key) + " 的值无效");
    // The name is stored trimmed; the value is kept exactly as typed.
    parts.headers.emplace_back(std::string(name), row.value);
  }
  return {};
}

util::Status add_cookies(const ApiRequestInput& input, RequestParts& parts) {
  std::string joined;
  bool any = false;
  for (const auto& row : input.cookies) {
    if (!selected(row)) continue;
    if (any) joined += "; ";
    // Keys are trimmed but not validated, and values are kept as typed; rows a=1 and b=2 give
    // "a=1; b=2".
    joined += std::string(util::trim_white_space(row.key)) + "=" + row.value;
    any = true;
  }
  if (!any) return {};
  // The joined value is checked as a whole, so the error does not say which row failed.
  if (!is_valid_header_value(joined)) return util::err("Cookie 值无效");
  parts.headers.emplace_back("Cookie", std::move(joined));
  return {};
}

util::Status add_authentication(const ApiRequestInput& input, RequestParts& parts) {
  const auto& type = input.auth_type;
  if (type.empty() || type == "none") return {};
  if (type == "basic") {
    // Base64 output holds no control characters, so this header always passes validation and the
    // credentials are never checked.
    parts.headers.emplace_back("Authorization",
                               "Basic " + util::base64_encode(input.auth_username + ":" + input.auth_password));
    return {};
  }
  if (type == "bearer") {
    std::string value = "Bearer " + input.auth_token;
    // An unusable token does not stop the build; only the first such error is kept, and later
    // steps still run.
    if (is_valid_header_value(value)) {
      parts.headers.emplace_back("Authorization", std::move(value));
    } else if (!parts.deferred_error) {
      parts.deferred_error = "请求失败：builder error: invalid Authorization header value";
    }
    return {};
  }
  // An unknown auth type fails at once, unlike a bad bearer token.
  return util::err("不支持的鉴权方式");
}

util::Result<bool> add_simple_body(const ApiRequestInput& input, RequestParts& parts) {
  const auto& type = input.body_type;
  // True means the body is settled, including the case of no body at all.
  if (type.empty() || type == "none") return true;
  if (type == "json") {
    // Objects written with their keys in byte order; a repeated key keeps its last value.
    auto value = record::parse_document(input.body);
    if (!value) return util::err("JSON 正文格式错误：" + value.error());
    // Keys are sorted before dumping, so {"b":1,"a":2} is sent as {"a":2,"b":1}.
    parts.body = util::dump_compact(util::sorted(*value));
    // A Content-Type from the header rows wins; this relies on add_header_rows running before this
    // step.
    if (!parts.has_header("Content-Type")) parts.headers.emplace_back("Content-Type", "application/json");
    return true;
  }
  if (type == "text") {
    // Text is sent verbatim, and no Content-Type is added.
    parts.body = input.body;
    return true;
  }
  if (type == "form") {
    std::vector<url::FormPair> pairs;
    for (const auto& row : input.form) {
      if (selected(row)) pairs.emplace_back(row.key, row.value);
    }
    parts.body = url::form_urlencode(pairs);
    if (!parts.has_header("Content-Type")) {
      parts.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    return true;
  }
  // False tells the caller to run build_multipart for this body.
  if (type == "multipart") return false;
  return util::err("不支持的正文类型");
}

util::Result<MultipartBody> build_multipart(const std::vector<ApiFormEntry>& rows, const std::string& boundary) {
  MultipartBody out;
  for (const auto& row : rows) {
    if (!selected(row)) continue;
    // An empty value_type counts as text; key a with value 1 becomes "--B\r\nContent-Disposition:
    // form-data; name=\"a\"\r\n\r\n1\r\n" for boundary B.
    if (row.value_type.empty() || row.value_type == "text") {
      out.bytes += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted_form_name(row.key) +
                   "\r\n\r\n" + row.value + "\r\n";
      continue;
    }
    if (row.value_type != "file") return util::err("不支持的 multipart 字段类型");

    const fs::path path(row.value);
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file is accepted.
    auto status = fs::status(path, ec);
    if (ec) return util::err("无法读取上传文件：" + util::echo(row.value));
    if (!fs::is_regular_file(status)) return util::err("上传路径不是文件：" + util::echo(row.value));
    auto size = fs::file_size(path, ec);
    if (ec) return util::err("无法读取上传文件：" + util::echo(row.value));
    // The limit applies to each file; exactly 100 MiB passes and one byte more fails, while
    // several files may together exceed it.
    if (size > kMaxUploadFileBytes) return util::err("上传文件不能超过 100 MB：" + util::echo(row.value));

    std::string name = path.filename().string();
    // A file name that is not valid UTF-8 is replaced rather than sent.
    if (name.empty() || !util::is_valid_utf8(name)) name = "upload.bin";
    out.bytes += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted_form_name(row.key) +
                 "; filename=" + quoted_form_name(name) + "\r\n\r\n";

    std::ifstream in(path, std::ios::binary);
    if (!in) return util::err("读取上传文件失败：" + std::error_code(errno, std::generic_category()).message());
    // Read straight into the body: a 100 MiB part should not be copied twice.
    const std::size_t at = out.bytes.size();
    // The buffer is sized from the earlier file_size; a file that shrank reads short and fails
    // below, while one that grew is read only up to the old size.
    out.bytes.resize(at + size);
    in.read(out.bytes.data() + at, static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size || in.bad()) {
      return util::err("读取上传文件失败：" +
                       std::string(in.bad() ? "input/output error" : "file changed while reading"));
    }
    out.bytes += "\r\n";
  }
  // The closing delimiter is always written, so with no selected rows the body is only this line.
  out.bytes += "--" + boundary + "--\r\n";
  out.content_type = "multipart/form-data; boundary=" + boundary;
  return out;
}

}  // namespace commands
