/*
 * Decides how a request is carried across a redirect: which statuses are followed, the next
 * request's method and whether it keeps its body, which header fields stay behind, and where a
 * Location value points once resolved.
 */
#include "http/redirect.hpp"

#include <initializer_list>

#include "url/percent.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace http {

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (util::ascii_iequals(name, n)) return true;
  }
  return false;
}

}  // namespace

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Redirected redirected_method(long status, std::string_view method) {
  if ((status == 301 || status == 302) && method == "POST") return {"GET", false};
  // For example, a 303 that answers a PUT gives a GET without body, while a 303 that answers a
  // HEAD falls through and stays HEAD with keeps_body true.
  if (status == 303 && method != "HEAD") return {"GET", false};
  return {std::string(method), true};
}

bool describes_body(std::string_view name) {
  return one_of(name, {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"});
}

bool bound_to_origin(std::string_view name) { return one_of(name, {"Authorization", "Cookie", "Host"}); }

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.host_str() == b.host_str() && a.port_or_default() == b.port_or_default();
}

std::optional<url::Url> redirect_target(std::string_view location, const url::Url& from) {
  if (location.empty()) return std::nullopt;
  // A server may send raw bytes that are no UTF-8; they travel percent-encoded, as
  // browsers send them.
  const std::string text = util::is_valid_utf8(location)
                               ? std::string(location)
                               : url::percent_encode(location, url::EncodeSet::kC0Control);
  // The `from` URL serves as base, so a relative value such as "/next" resolves against the URL
  // that answered.
  auto target = url::Url::parse(text, &from);
  if (!target || (target->scheme() != "http" && target->scheme() != "https")) return std::nullopt;
  return std::move(*target);
}

}  // namespace http
