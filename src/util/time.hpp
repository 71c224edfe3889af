#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

enum class UtcSuffix { kPlusZero, kZ };

// RFC 3339 in UTC with 0, 3, 6 or 9 fractional digits (as many as the value needs),
// ending in "+00:00" or "Z".
std::string rfc3339(std::chrono::system_clock::time_point t, UtcSuffix suffix = UtcSuffix::kPlusZero);
inline std::string now_rfc3339(UtcSuffix suffix = UtcSuffix::kPlusZero) {
  return rfc3339(std::chrono::system_clock::now(), suffix);
}

// A moment read from an RFC 3339 text, at nanosecond precision. Texts that name the
// same moment in different forms ("…Z", "…+00:00", "…+08:00", "….5" and "….500")
// compare equal; order is the order in time.
struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999'999'999
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t", "z" and a space for "T" are
// accepted as RFC 3339 allows. Digits past the ninth fractional one are dropped.
// Anything else, or a date or time out of range, gives none.
std::optional<Instant> parse_rfc3339(std::string_view text);

// The moment in the form this program writes: UTC, "+00:00", 0/3/6/9 fractional digits.
std::string rfc3339(Instant t);

}  // namespace util
