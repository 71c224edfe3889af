/*
 * Masks credentials in what the capture records keep. Header names are matched against a fixed
 * list in any letter case, and query keys against another after form-decoding. mask_target
 * rewrites only the query between '?' and '#'. mask_head walks a head line by line, masking a
 * request line's target and every secret header's value while keeping each line's separator.
 */
#include "capture/secrets.hpp"

#include <algorithm>
#include <array>

#include "url/percent.hpp"
#include "util/ascii.hpp"

namespace capture {

namespace {

constexpr std::array<std::string_view, 6> kSecretHeaders = {
    "cookie", "set-cookie", "authorization", "proxy-authorization", "x-api-key", "x-auth-token"};
constexpr std::array<std::string_view, 4> kSecretQueryKeys = {"access_token", "token", "api_key", "password"};

// Form-style decoding: "%5F" is "_", "+" is a blank.
std::string decode_key(std::string_view key) {
  // "+" turns into a blank before percent-decoding, so "api%5Fkey" matches "api_key" while
  // "api+key" does not.
  std::string blanks(key);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return url::percent_decode(blanks);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string mask_query(std::string_view query) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto amp = query.find('&', at);
    const std::string_view pair = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    // The value is what follows the first "="; a pair without one, or an empty pair, is copied as
    // it is: "a=1&&token=x" keeps "&&" and masks x.
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_query_key(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append(kMaskedValue);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    at = amp + 1;
  }
}

}  // namespace

bool is_secret_header(std::string_view name) {
  for (auto secret : kSecretHeaders)
    if (util::ascii_iequals(name, secret)) return true;
  return false;
}

bool is_secret_query_key(std::string_view key) {
  const std::string decoded = decode_key(key);
  for (auto secret : kSecretQueryKeys)
    if (util::ascii_iequals(decoded, secret)) return true;
  return false;
}

std::string mask_target(std::string_view target) {
  const auto hash = target.find('#');
  // The '?' is sought only before '#', so "/p#x?token=1" stays unchanged.
  const auto question = target.substr(0, hash).find('?');
  if (question == std::string_view::npos) return std::string(target);
  const std::size_t query_end = hash == std::string_view::npos ? target.size() : hash;
  std::string out(target.substr(0, question + 1));
  out += mask_query(target.substr(question + 1, query_end - question - 1));
  out.append(target.substr(query_end));
  return out;
}

std::string mask_head(std::string_view head, HeadKind kind) {
  std::string out;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A last line without "\r\n" gets no separator, so the output ends as the head did.
    const std::string_view sep = end == std::string_view::npos ? "" : "\r\n";
    at = end == std::string_view::npos ? head.size() : end + 2;
    if (first) {
      first = false;
      // "METHOD target VERSION": only the target can hold a query.
      const auto blank = line.find(' ');
      const auto last = line.rfind(' ');
      // Needs two separate blanks: "GET /a?token=1 HTTP/1.1" masks "/a?token=1", while a line with
      // one blank is copied whole.
      if (kind == HeadKind::kRequest && blank != std::string_view::npos && last > blank) {
        out.append(line.substr(0, blank + 1))
            .append(mask_target(line.substr(blank + 1, last - blank - 1)))
            .append(line.substr(last));
      } else {
        out.append(line);
      }
      out.append(sep);
      continue;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && is_secret_header(trim_blanks(line.substr(0, colon)))) {
      // The name keeps its original spelling and spacing; only the value is replaced.
      out.append(line.substr(0, colon)).append(": ").append(kMaskedValue);
    } else {
      out.append(line);
    }
    out.append(sep);
  }
  return out;
}

}  // namespace capture
