#pragma once
// What a request becomes when its answer sends it elsewhere (RFC 9110 §15.4): which
// answers are followed, the next request's method and body, and the header fields that
// stay behind. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace http {

// 301, 302, 303, 307 and 308: the answers whose Location is followed. Any other 3xx
// (300, 304, 305, 306, an unknown one) is an answer in its own right.
bool is_redirect(long status);

struct Redirected {
  std::string method;
  bool keeps_body = false;
};

// The method of the request that follows a redirect of `method` by `status`, and whether
// it carries the body again: on 301 and 302 a POST becomes a GET without body (as
// browsers and curl do) and every other method is repeated with its body; on 303 every
// method but HEAD becomes a GET without body; on 307 and 308 nothing changes.
// REQUIRES: is_redirect(status).
Redirected redirected_method(long status, std::string_view method);

// Content-Type, Content-Encoding, Content-Language and Content-Location: fields that
// describe the body and are left behind with it. Case-insensitive.
bool describes_body(std::string_view name);

// Authorization, Cookie and Host: fields written for one origin, left behind once a
// redirect leaves it. Case-insensitive.
bool bound_to_origin(std::string_view name);

// Same scheme, host and port (a default port written out or not).
bool same_origin(const url::Url& a, const url::Url& b);

// The target a Location value names, resolved against the URL that answered; nullopt
// when there is none to follow: an empty value, one that does not parse, or another
// scheme than http and https.
std::optional<url::Url> redirect_target(std::string_view location, const url::Url& from);

}  // namespace http
