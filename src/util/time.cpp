/*
 * Formats moments as RFC 3339 text in UTC and reads such text back into an Instant. Both rfc3339
 * overloads reduce their input to whole seconds since the epoch plus nanoseconds and hand them to
 * format_utc, which lets std::chrono's civil calendar turn the day count into a date.
 * parse_rfc3339 checks the fixed 19-character date and time with digits, then reads an optional
 * fraction and a required zone, and folds the offset into the seconds.
 */
#include "util/time.hpp"

#include <cstdio>
#include <ctime>

namespace util {
namespace {

std::string format_utc(std::int64_t seconds, std::int64_t nanos, UtcSuffix suffix) {
  using namespace std::chrono;
  const std::int64_t day_seconds = 86400;
  // Floor division: -1 second gives days -1 and rest 86399, that is 1969-12-31T23:59:59, where
  // truncation alone would leave a negative rest.
  std::int64_t days = seconds / day_seconds;
  std::int64_t rest = seconds % day_seconds;
  if (rest < 0) {
    rest += day_seconds;
    --days;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out = buf;
  if (nanos != 0) {
    char frac[32];
    // The shortest of 3, 6 or 9 digits that holds the value exactly: 500000000 ns prints .500,
    // 1500 ns prints .000001500.
    if (nanos % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  out += suffix == UtcSuffix::kZ ? "Z" : "+00:00";
  return out;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  // The bounds check lets the first call in parse_rfc3339 run before its length test.
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t, UtcSuffix suffix) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast rounds toward zero, so before the epoch it can land after t; stepping back one
  // second keeps nanos non-negative.
  if (secs > t) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  return format_utc(secs.time_since_epoch().count(), nanos, suffix);
}

std::string rfc3339(Instant t) { return format_utc(t.seconds, t.nanos, UtcSuffix::kPlusZero); }

std::optional<Instant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (60) is read as the last moment of its minute's 59th second.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit is worth a tenth of the one before: ".5" adds 5 * 100000000; after the ninth
    // digit scale is 0, so later digits add nothing.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (s == 60) {
    s = 59;
    nanos = 999999999;
  }
  int offset_minutes = 0;
  // The zone must end the text: the remaining length is exactly 1 or 6, so trailing characters
  // fail.
  if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || text[pos + 3] != ':' || !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracted below: 10:00+08:00 is 02:00 UTC.
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + h * 3600 + mi * 60 + s - offset_minutes * 60;
  return Instant{seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace util
