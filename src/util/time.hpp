#pragma once
#include <chrono>
#include <string>

namespace util {

enum class UtcSuffix { kPlusZero, kZ };

// RFC 3339 in UTC with 0, 3, 6 or 9 fractional digits (as many as the value needs),
// ending in "+00:00" or "Z".
std::string rfc3339(std::chrono::system_clock::time_point t, UtcSuffix suffix = UtcSuffix::kPlusZero);
inline std::string now_rfc3339(UtcSuffix suffix = UtcSuffix::kPlusZero) {
  return rfc3339(std::chrono::system_clock::now(), suffix);
}

}  // namespace util
