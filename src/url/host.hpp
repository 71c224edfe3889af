#pragma once
// Hosts of URLs: domains, IPv4 and IPv6 addresses, opaque hosts of non-special
// schemes, and the empty host.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace url {

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct Host {
  HostKind kind = HostKind::kEmpty;
  // The serialised host: lower-case ASCII domain, dotted IPv4, bracketed
  // compressed IPv6, or the percent-encoded opaque host.
  std::string text;

  bool operator==(const Host&) const = default;
};

using Ipv6Address = std::array<std::uint16_t, 8>;

// Parses the host part of a URL. `is_opaque` is true for non-special schemes,
// whose hosts are kept (percent-encoded) rather than read as domains. Errors are
// short English reasons.
util::Result<Host> parse_host(std::string_view input, bool is_opaque);

// Dotted-quad forms such as "0x7f.1" and "2130706433" are accepted as browsers do.
util::Result<std::uint32_t> parse_ipv4(std::string_view input);
util::Result<Ipv6Address> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
// Lower-case hex with the first longest run of two or more zero pieces written as
// "::"; never the dotted "::1.2.3.4" form.
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace url
