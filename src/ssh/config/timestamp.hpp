#pragma once
// RFC 3339 date-times as the profiles keep them: read with any offset, held in UTC
// to the nanosecond, written with "Z" and 0, 3, 6 or 9 fractional digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ssh::config {

struct UtcTimestamp {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;  // 0..999,999,999
  friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; "T" and "Z" in either case; fractions
// beyond nine digits are cut. nullopt for anything else, an impossible date, or a time
// whose UTC form falls outside years 0000 to 9999.
std::optional<UtcTimestamp> parse_rfc3339(std::string_view text);
std::string format_rfc3339_z(const UtcTimestamp& t);

}  // namespace ssh::config
