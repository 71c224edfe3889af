/*
 * Brings host names into one spelling so that equal hosts compare equal. Every byte must be
 * printable ASCII; a leading bracket or any colon sends the text through inet_pton as IPv6 and
 * back out through `format_ipv6`, and anything else must be a DNS-style name, which is
 * lower-cased.
 */
#include "ssh/known_hosts/host_name.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <optional>

namespace ssh::known_hosts {
namespace {

constexpr std::size_t kMaxHostBytes = 255;

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // inet_pton wants a terminated string and refuses zone suffixes ("%eth0").
  std::string copy(text);
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

bool is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::string format_ipv6(const std::array<std::uint8_t, 16>& a) {
  std::array<unsigned, 8> groups{};
  // Each group is two bytes, high byte first.
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];

  const bool mapped =
      groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }

  // Finds the longest run of zero groups; `>` keeps the first of equal runs. For 1:0:0:2:0:0:0:3
  // the run at 4 (length 3) wins, giving "1:0:0:2::3".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not "::".
  if (best_len < 2) best_start = -1;

  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Moves to the last group of the run; the loop's increment then steps past it.
      i += best_len - 1;
      continue;
    }
    // A colon goes before every group except the first one and one right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

util::Result<std::string, HostKeyError> normalize_host(std::string_view host) {
  const auto invalid = util::err(host_error(HostKeyError::Kind::InvalidHost));
  if (host.empty() || host.size() > kMaxHostBytes) return invalid;
  // Every accepted form is printable ASCII, so the white-space and control rules come
  // down to refusing anything else; the branches below only ever admit such bytes.
  for (unsigned char c : host) {
    // Refuses space, controls, DEL and every non-ASCII byte.
    if (c < 0x21 || c >= 0x7f || is_ascii_space(c)) return invalid;
  }

  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return invalid;
    auto address = parse_ipv6(host.substr(1, host.size() - 2));
    if (!address) return invalid;
    return format_ipv6(*address);
  }
  // A closing bracket without an opening one.
  if (host.back() == ']') return invalid;
  // Any colon means IPv6, so "host:22" is refused rather than split into host and port.
  if (host.find(':') != std::string_view::npos) {
    auto address = parse_ipv6(host);
    if (!address) return invalid;
    return format_ipv6(*address);
  }
  if (host.front() == '.' || host.back() == '.') return invalid;
  std::string out;
  out.reserve(host.size());
  for (unsigned char c : host) {
    if (!is_name_byte(c)) return invalid;
    // ASCII letters are lower-cased; other accepted bytes pass through unchanged.
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

}  // namespace ssh::known_hosts
