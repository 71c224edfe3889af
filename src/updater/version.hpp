#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) and their precedence, which
// decides whether an update manifest offers something newer than the running build.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty = a release
  // Build metadata is accepted and dropped: it never changes precedence.

  // Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
  // Refusal: "invalid version `{text}`".
  static util::Result<Version> parse(std::string_view text);
};

// Precedence: numbers first; a pre-release sorts before its release; pre-release
// identifiers compare numerically when numeric, numeric before alphanumeric, and a
// shorter list first when one is a prefix of the other.
std::strong_ordering operator<=>(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

}  // namespace updater
