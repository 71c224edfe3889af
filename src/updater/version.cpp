/*
 * Parses and orders versions of the form MAJOR.MINOR.PATCH[-pre][+build]. `parse` checks and drops
 * build identifiers, keeps pre-release identifiers, then requires three numeric core parts.
 * `operator<=>` compares the core numbers, then the pre-release lists. Build identifiers never
 * affect the order.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Digits only, with no leading zero except a lone "0". `from_chars` fails on values beyond 64
// bits, so those are refused too.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept: "1..2" gives {"1", "", "2"}. Empty parts then fail the character checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

util::Result<Version> Version::parse(std::string_view text) {
  auto refuse = [&] { return util::err("invalid version `" + std::string(text) + "`"); };
  std::string_view rest = text;
  // '+' is split off first so a '-' inside build identifiers, as in "1.0.0+a-b", is not read as a
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return refuse();
    }
    rest = rest.substr(0, plus);
  }
  Version v;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      // "01" is refused, while "0" and "0a" are accepted.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return refuse();
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return refuse();
  }
  return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // No pre-release ranks higher (true > false): 1.0.0 > 1.0.0-rc.1. Two empty lists compare equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // Equal length compares as text: "12" < "19".
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // Numeric identifiers rank below alphanumeric ones.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers match, so the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace updater
