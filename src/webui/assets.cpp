#include "webui/assets.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace webui {

namespace {

// The gzip trailer ends with the length of the data modulo 4 GiB: room for all of it at
// once, so the text is written where it stays. A trailer that lies only costs a resize;
// the compression ratio of deflate (at most about 1032:1) and a ceiling far above any
// asset bound what it can ask for.
std::size_t expected_size(std::span<const unsigned char> data) {
  constexpr std::size_t kCeiling = 64 << 20;
  if (data.size() < 18) return 0;
  const unsigned char* t = data.data() + data.size() - 4;
  const std::size_t size = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<std::size_t>(t[3]) << 24);
  return std::min({size, data.size() * 1032, kCeiling});
}

}  // namespace

util::Result<std::string> gunzip(std::span<const unsigned char> data) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return util::err("inflateInit2 failed");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  // One byte more than the trailer promises, so that the end of the stream shows in the
  // same call that writes the last byte.
  std::string out(expected_size(data) + 1, '\0');
  std::size_t used = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Doubled when the trailer promised too little.
    if (out.size() == used) out.resize(std::max<std::size_t>(out.size() * 2, 64 * 1024));
    const std::size_t room = std::min<std::size_t>(out.size() - used, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return util::err(std::string("gzip data is corrupt: ") + (zs.msg ? zs.msg : "inflate failed"));
    used += room - zs.avail_out;
    if (rc != Z_STREAM_END && zs.avail_in == 0 && zs.avail_out != 0) return util::err("gzip data is truncated");
  }
  out.resize(used);
  return out;
}

std::string_view mime_type(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTable[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& e : kTable) {
      if (e.ext == ext) return e.mime;
    }
  }
  return "application/octet-stream";
}

Response serve(std::span<const EmbeddedAsset> assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : assets) {
    if (asset.path != path) continue;
    auto body = gunzip({asset.gzip_data, asset.gzip_size});
    if (!body) return {500, "text/plain; charset=utf-8", "Internal Error"};
    return {200, std::string(mime_type(path)), std::move(*body)};
  }
  return {404, "text/plain; charset=utf-8", "Not Found"};
}

}  // namespace webui
