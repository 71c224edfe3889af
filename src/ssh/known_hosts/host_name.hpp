#pragma once
// Host names as the trust store and the profiles compare them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/known_hosts/host_key_error.hpp"
#include "util/result.hpp"

namespace ssh::known_hosts {

// The one spelling of a host: DNS-style names (letters, digits, ".", "-", "_",
// no leading or trailing dot) in lower case; IPv6 addresses, bare or in brackets,
// in RFC 5952 form without brackets. Anything else is InvalidHost.
util::Result<std::string, HostKeyError> normalize_host(std::string_view host);

// RFC 5952 text of a 16-byte address: lower-case groups without leading zeros, the
// longest run (first on a tie) of two or more zero groups as "::", and an
// IPv4-mapped address with a dotted tail ("::ffff:1.2.3.4"). Written by hand because
// glibc's inet_ntop also prints IPv4-compatible addresses dotted ("::1.2.3.4").
std::string format_ipv6(const std::array<std::uint8_t, 16>& address);

}  // namespace ssh::known_hosts
