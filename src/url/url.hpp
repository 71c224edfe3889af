#pragma once
// URLs as web browsers read and write them (WHATWG URL Standard): parsing with
// relative resolution, normalisation (lower-case scheme and host, default ports
// dropped, dot segments resolved, percent-encoding of what may not stand) and the
// canonical serialisation. Values are plain data; a Url is safe to copy and to use
// from any thread. Non-ASCII domain names are mapped approximately (see idna.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "url/form.hpp"
#include "url/host.hpp"
#include "util/result.hpp"

namespace url {

class Parser;

class Url {
 public:
  // Parses `input` (UTF-8), resolving it against `base` when it is relative. On
  // invalid input the error is a short English reason such as "port-out-of-range".
  static util::Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The canonical serialisation ("href").
  std::string href() const;

  // Lower-case scheme without ":".
  const std::string& scheme() const { return scheme_; }
  // True for http, https, ws, wss, ftp and file.
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  bool has_host() const { return host_.has_value(); }
  // REQUIRES: has_host().
  const Host& host() const { return *host_; }
  // The serialised host (IPv6 in brackets), or "" when there is none.
  std::string host_str() const { return host_ ? host_->text : std::string(); }
  // The host as a resolver or socket wants it: IPv6 without brackets.
  std::string host_for_connect() const;
  // Host header form: host, then ":port" when the URL names a non-default port.
  std::string host_and_port() const;

  // The port written in the URL; never the scheme's default (that is dropped).
  std::optional<std::uint16_t> port() const { return port_; }
  // port(), else the default of a special scheme (http 80, https 443, ws 80,
  // wss 443, ftp 21), else none.
  std::optional<std::uint16_t> port_or_default() const;

  // True for URLs like "mailto:x" or "data:..." whose path is one opaque string.
  bool has_opaque_path() const { return opaque_path_; }
  // REQUIRES: !has_opaque_path(). Percent-encoded segments.
  const std::vector<std::string>& path_segments() const { return path_; }
  // The path as serialised: "/a/b", or the opaque path.
  std::string pathname() const;
  // The query without "?"; absent differs from empty ("/a" vs "/a?").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // "?query" / "#fragment", or "" when absent or empty (as browsers show them).
  std::string search() const;
  std::string hash() const;
  // HTTP request target: pathname, then "?" + query when a query is present.
  std::string path_and_query() const;

  // Opens the query for appending (an absent query becomes empty, so the URL
  // gains a "?") and appends each pair form-urlencoded, joined with "&".
  void append_query_pairs(std::span<const FormPair> pairs);
  // Replaces the fragment (none removes it); a leading "#" is dropped and the
  // rest percent-encoded as the parser would.
  void set_fragment(std::optional<std::string_view> fragment);

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  Url() = default;
  friend class Parser;
  friend util::Result<Url> path_to_file_url(const std::filesystem::path& path);

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one element holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme; none for "file" and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace url
