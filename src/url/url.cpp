/*
 * Derives each browser-visible piece of a parsed URL from its stored fields: the host forms, the
 * port with the scheme default, pathname, search, hash and request target. href() joins them into
 * the full serialisation, and two mutators edit the query and fragment in place. The
 * special-scheme and default-port tables here feed is_special() and port_or_default().
 */
#include "url/url.hpp"

#include "url/percent.hpp"

namespace url {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::host_for_connect() const {
  if (!host_) return {};
  // The serialised IPv6 text keeps its brackets, and dropping its first and last character turns
  // "[::1]" into "::1".
  if (host_->kind == HostKind::kIpv6) return host_->text.substr(1, host_->text.size() - 2);
  return host_->text;
}

std::string Url::host_and_port() const {
  std::string out = host_str();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::pathname() const {
  // An opaque path is stored as a single element, and an empty vector yields "".
  if (opaque_path_) return path_.empty() ? std::string() : path_.front();
  std::string out;
  // Each segment gets a leading slash, so {"a","b"} gives "/a/b" and {""} gives "/".
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::path_and_query() const {
  std::string out = pathname();
  // Unlike search(), a present but empty query still yields "?", so "/a?" keeps its question mark.
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += host_->text;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Without this "web+demo:/.//not-a-host/" would read back with a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

void Url::append_query_pairs(std::span<const FormPair> pairs) {
  // An absent query becomes empty first, so even an empty span of pairs makes href() gain a "?".
  if (!query_) query_.emplace();
  for (const auto& [name, value] : pairs) form_urlencode_append(*query_, name, value);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  // Only one leading "#" is dropped. "#a b" is stored as "a%20b", and an empty view stores a
  // present empty fragment, so href() then ends in "#".
  if (!fragment->empty() && fragment->front() == '#') fragment->remove_prefix(1);
  fragment_ = percent_encode(*fragment, EncodeSet::kFragment);
}

}  // namespace url
