/*
 * Converts between RFC 3339 text and a UTC count of seconds since 1970 plus nanoseconds. Parsing
 * checks the fixed positions, then an optional fraction and a required "Z" or offset. It then
 * builds the date with the chrono calendar, which refuses impossible days, and applies the offset.
 * Formatting turns seconds back into a date with floor division and appends the shortest exact
 * fraction and "Z".
 */
#include "ssh/config/timestamp.hpp"

#include <chrono>
#include <cstdio>

namespace ssh::config {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The bounds are checked before reading, so a short text fails instead of reading past its end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<UtcTimestamp> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // Twenty characters is the shortest valid form, "YYYY-MM-DDTHH:MM:SSZ", which guarantees every
  // fixed index up to 19 exists.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit counts tenths of a second (100,000,000 ns); ".25" gives 2 × 100,000,000 + 5
    // × 10,000,000 = 250,000,000, and after nine digits the scale is 0, so later digits add
    // nothing.
    std::uint32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A "Z" or an offset is required after the seconds.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // `digits` checks its own bounds, but `s[pos + 3]` needs the explicit length test.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so "10:00+08:00" is 480 minutes and becomes 02:00 UTC.
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A seconds value of 60 is refused, so leap seconds do not parse.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::int64_t days_since_epoch = sys_days(date).time_since_epoch().count();
  std::int64_t seconds = days_since_epoch * 86400 + h * 3600 + mi * 60 + sec - std::int64_t{offset_minutes} * 60;
  // An offset can carry a time at either end of the calendar into year -1 or 10000,
  // which the four-digit form cannot write back: refuse it here, where it arrives, or
  // a save would leave a file that no load accepts.
  constexpr std::int64_t kFirst = sys_days(year{0} / January / 1).time_since_epoch().count() * 86400;
  constexpr std::int64_t kLast = (sys_days(year{9999} / December / 31).time_since_epoch().count() + 1) * 86400 - 1;
  if (seconds < kFirst || seconds > kLast) return std::nullopt;
  return UtcTimestamp{seconds, nanos};
}

std::string format_rfc3339_z(const UtcTimestamp& t) {
  using namespace std::chrono;
  // Floor division for times before 1970: -1 gives days -1 and rest 86399, that is
  // "1969-12-31T23:59:59".
  std::int64_t days = t.unix_seconds >= 0 ? t.unix_seconds / 86400 : -((-t.unix_seconds + 86399) / 86400);
  std::int64_t rest = t.unix_seconds - days * 86400;
  year_month_day date{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out = buf;
  if (t.nanos != 0) {
    char frac[16];
    // The shortest of 3, 6 or 9 digits that loses nothing: 250,000,000 gives ".250" and
    // 123,456,000 gives ".123456".
    if (t.nanos % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03u", t.nanos / 1000000);
    } else if (t.nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06u", t.nanos / 1000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
    }
    out += frac;
  }
  return out + "Z";
}

}  // namespace ssh::config
