#pragma once
// The embedded interface: files under web/ compressed into the program at build time
// and served to the web view from memory on the app's own origin.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace webui {

inline constexpr std::string_view kScheme = "kavo";
inline constexpr std::string_view kOrigin = "kavo://localhost";

// Scripts, styles and fonts only from the app itself; no inline script, no plug-ins,
// no framing by anything else; pages may talk to nothing but the app origin.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'self'";

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  const unsigned char* gzip_data;
  std::size_t gzip_size;
};

struct Response {
  int status = 200;
  std::string mime;
  std::string body;
  std::string csp = std::string(kContentSecurityPolicy);
};

util::Result<std::string> gunzip(std::span<const unsigned char> data);

// By file extension; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

// The answer for a request path (the query is ignored): "/" is index.html, a listed
// path is its file, anything else is 404.
Response serve(std::span<const EmbeddedAsset> assets, std::string_view path);

// The web interface compiled into this program (empty in builds without it).
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace webui
