/*
 * Turns PostgreSQL column values received in the binary wire format into result cells.
 * postgres_value_kind maps a column's type OID to a conversion rule once per column. For each
 * value, postgres_cell sends text and enum labels to the UTF-8 text-or-blob builder, keeps
 * oversized JSON as the server's text, and otherwise runs decode, which checks each type's wire
 * length and renders it as PostgreSQL-style text. Whenever decode yields nothing, the raw bytes
 * become a Base64 blob, and every cell is charged to the caller's shared byte budget.
 */
#include "commands/database/postgres_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "record/document.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace {

// Type OIDs from the server's catalogue (pg_type.dat); stable across versions.
enum : std::uint32_t {
  kBoolOid = 16,
  kByteaOid = 17,
  kNameOid = 19,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kTextOid = 25,
  kOidOid = 26,
  kJsonOid = 114,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kUnknownOid = 705,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimeOid = 1083,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
  kNumericOid = 1700,
  kUuidOid = 2950,
  kJsonbOid = 3802,
};

// Days from 1970-01-01 to PostgreSQL's epoch, 2000-01-01.
constexpr std::int64_t kPostgresEpochDays = 10957;
// Microseconds in one day, 86 400 000 000, which fits easily in int64.
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;
// JSON values up to this size are parsed and written again compactly with sorted keys.
constexpr std::size_t kMaxRewrittenJsonBytes = 4 * kMaxCellBytes;

// Reads the bytes as one unsigned big-endian integer, so bytes 01 02 give 258; callers check each
// length before calling.
std::uint64_t be(std::string_view v) {
  std::uint64_t out = 0;
  for (unsigned char c : v) out = out << 8 | c;
  return out;
}
template <class T>
T be_as(std::string_view v) {
  // Narrowing to T reinterprets the low bits as two's complement, so bytes FF FE read as
  // std::int16_t give -2.
  return static_cast<T>(be(v));
}

// Rounds towards minus infinity: floor_div(-1, 86400000000) is -1 where plain division gives 0, so
// an instant just before the epoch's midnight lands on the previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
struct Civil {
  std::int64_t year;
  unsigned month, day;
};
// Counts days in 400-year eras that begin on 1 March, so February with its leap day ends each
// computed year. January and February therefore belong to the next civil year, which the (m <= 2)
// adds back; z = 0 gives 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The server's ISO form: years before 1 are written as "YYYY-MM-DD BC" with year 0 as
// 1 BC; `era` receives " BC" for them (a timestamp puts it after the time).
std::string date_text(std::int64_t days_since_2000, std::string& era) {
  Civil c = civil_from_days(days_since_2000 + kPostgresEpochDays);
  // Through 1 - year, year 0 is written 0001 BC and year -1 is written 0002 BC.
  era = c.year <= 0 ? " BC" : "";
  const long long year = c.year <= 0 ? 1 - c.year : c.year;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", year, c.month, c.day);
  return std::string(buf);
}

std::string date_text(std::int64_t days_since_2000) {
  std::string era;
  return date_text(days_since_2000, era) + era;
}

// 24:00:00 is a time of its own to the server (the end of a day).
std::optional<std::string> time_text(std::int64_t micros_of_day) {
  // The inclusive upper bound admits exactly 24:00:00; anything outside zero to one day gives
  // nothing, and decode then falls back to the raw bytes.
  if (micros_of_day < 0 || micros_of_day > kMicrosPerDay) return std::nullopt;
  const std::int64_t secs = micros_of_day / 1000000;
  const std::int64_t frac = micros_of_day % 1000000;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  // Whole milliseconds get three fraction digits and other fractions six, so 500000 microseconds
  // is .500 and 123456 is .123456; zero writes no fraction.
  if (frac != 0 && frac % 1000 == 0) {
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%03d", static_cast<int>(frac / 1000));
  } else if (frac != 0) {
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06d", static_cast<int>(frac));
  }
  return std::string(buf);
}

std::optional<std::string> timestamp_text(std::int64_t micros_since_2000) {
  // The server sends +/-infinity as the extreme int64 values.
  if (micros_since_2000 == INT64_MAX || micros_since_2000 == INT64_MIN) return std::nullopt;
  // Flooring keeps the time of day non-negative before 2000, so -1 microsecond becomes 1999-12-31
  // 23:59:59.999999.
  const std::int64_t days = floor_div(micros_since_2000, kMicrosPerDay);
  std::string era;
  const std::string date = date_text(days, era);
  auto time = time_text(micros_since_2000 - days * kMicrosPerDay);
  if (!time) return std::nullopt;
  // The era follows the time, as in 0001-01-01 00:00:00 BC.
  return date + " " + *time + era;
}

std::string uuid_text(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping of the 16 bytes that
    // decode checks for.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = static_cast<unsigned char>(v[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> json_text(std::string_view v) {
  auto parsed = record::parse_document(v);
  if (!parsed) return std::nullopt;
  // Equal documents print the same text, whatever spacing or key order the server used.
  return util::sorted(*parsed).dump();
}

// A decoded value, or nothing to fall back to the raw bytes.
struct Typed {
  std::string text;
  // Tells scalar_cell whether to build a number cell or a text cell.
  bool number;
};

std::optional<Typed> decode(PostgresValueKind kind, std::string_view v) {
  using K = PostgresValueKind;
  switch (kind) {
    case K::Bool:
      if (v.size() != 1) return std::nullopt;
      // Any nonzero byte counts as true.
      return Typed{v[0] != 0 ? "true" : "false", false};
    case K::Int2:
      if (v.size() != 2) return std::nullopt;
      return Typed{std::to_string(be_as<std::int16_t>(v)), true};
    case K::Int4:
      if (v.size() != 4) return std::nullopt;
      return Typed{std::to_string(be_as<std::int32_t>(v)), true};
    case K::Int8:
      if (v.size() != 8) return std::nullopt;
      return Typed{std::to_string(be_as<std::int64_t>(v)), true};
    case K::Oid:
      if (v.size() != 4) return std::nullopt;
      return Typed{std::to_string(be_as<std::uint32_t>(v)), true};
    case K::Float4: {
      if (v.size() != 4) return std::nullopt;
      float f;
      auto bits = be_as<std::uint32_t>(v);
      std::memcpy(&f, &bits, sizeof f);
      return Typed{plain_decimal(f), true};
    }
    case K::Float8: {
      if (v.size() != 8) return std::nullopt;
      double d;
      auto bits = be(v);
      std::memcpy(&d, &bits, sizeof d);
      return Typed{plain_decimal(d), true};
    }
    case K::Json: {
      auto text = json_text(v);
      if (!text) return std::nullopt;
      return Typed{std::move(*text), false};
    }
    case K::Jsonb: {
      // A jsonb value must begin with a byte of 1; the JSON text follows it.
      if (v.empty() || v[0] != 1) return std::nullopt;
      auto text = json_text(v.substr(1));
      if (!text) return std::nullopt;
      return Typed{std::move(*text), false};
    }
    case K::Date: {
      if (v.size() != 4) return std::nullopt;
      // The server sends +/-infinity as the extreme int32 values.
      const auto days = be_as<std::int32_t>(v);
      if (days == INT32_MAX || days == INT32_MIN) return std::nullopt;
      return Typed{date_text(days), false};
    }
    case K::Time: {
      if (v.size() != 8) return std::nullopt;
      auto text = time_text(be_as<std::int64_t>(v));
      if (!text) return std::nullopt;
      return Typed{std::move(*text), false};
    }
    case K::Timestamp:
    case K::Timestamptz: {
      if (v.size() != 8) return std::nullopt;
      auto text = timestamp_text(be_as<std::int64_t>(v));
      if (!text) return std::nullopt;
      // The suffix names the zone because the digits are those of the UTC instant the server
      // sends.
      if (kind == K::Timestamptz) *text += " UTC";
      return Typed{std::move(*text), false};
    }
    case K::Uuid:
      if (v.size() != 16) return std::nullopt;
      return Typed{uuid_text(v), false};
    case K::Numeric: {
      auto text = postgres_numeric(v);
      if (!text) return std::nullopt;
      return Typed{std::move(*text), true};
    }
    case K::Bytea:
    case K::Text:
    case K::Enum:
    case K::Raw:
      // Text and enum are handled by postgres_cell before decode is reached, and bytea and raw
      // values always end as blobs.
      return std::nullopt;
  }
  // Reached only for a value outside the enum's listed members.
  return std::nullopt;
}

}  // namespace

bool is_builtin_postgres_type(std::uint32_t oid) { return oid < 16384; }

PostgresValueKind postgres_value_kind(std::uint32_t oid, bool is_enum) {
  using K = PostgresValueKind;
  switch (oid) {
    case kBoolOid:
      return K::Bool;
    case kByteaOid:
      return K::Bytea;
    case kNameOid:
    case kTextOid:
    case kUnknownOid:
    case kBpcharOid:
    case kVarcharOid:
      return K::Text;
    case kInt2Oid:
      return K::Int2;
    case kInt4Oid:
      return K::Int4;
    case kInt8Oid:
      return K::Int8;
    case kOidOid:
      return K::Oid;
    case kFloat4Oid:
      return K::Float4;
    case kFloat8Oid:
      return K::Float8;
    case kJsonOid:
      return K::Json;
    case kJsonbOid:
      return K::Jsonb;
    case kDateOid:
      return K::Date;
    case kTimeOid:
      return K::Time;
    case kTimestampOid:
      return K::Timestamp;
    case kTimestamptzOid:
      return K::Timestamptz;
    case kUuidOid:
      return K::Uuid;
    case kNumericOid:
      return K::Numeric;
    default:
      // Every OID not listed above is either an enum label or kept as raw bytes.
      return is_enum ? K::Enum : K::Raw;
  }
}

DatabaseCell postgres_cell(PostgresValueKind kind, std::optional<std::string_view> value, std::uint64_t& budget) {
  // SQL NULL becomes a null cell and costs no budget.
  if (!value) return DatabaseCell{};
  using K = PostgresValueKind;
  // Text and enum labels arrive as their UTF-8 bytes (client_encoding is UTF8); a label
  // that is not UTF-8 stays bytes, exactly like the raw fallback.
  if (kind == K::Text || kind == K::Enum) return text_or_blob_cell(*value, budget);
  // Re-writing JSON compactly needs the whole document in memory several times over.
  // A value far beyond what a cell keeps is shown as the server wrote it, cut like text.
  if ((kind == K::Json || kind == K::Jsonb) && value->size() > kMaxRewrittenJsonBytes) {
    std::string_view text = *value;
    if (kind == K::Jsonb) {
      // Without the leading byte of 1, the value is not read as text at all.
      if (text.empty() || text[0] != 1) return blob_cell(text, budget);
      text.remove_prefix(1);
    }
    return text_or_blob_cell(text, budget);
  }
  // A failed decode, such as a wrong length or an infinite date, keeps the raw bytes as a blob.
  if (auto typed = decode(kind, *value)) return scalar_cell(std::move(typed->text), typed->number, budget);
  return blob_cell(*value, budget);
}

std::optional<std::string> postgres_numeric(std::string_view v) {
  // The value starts with four 16-bit big-endian words (digit count, weight, sign, display scale),
  // followed by one 16-bit word per base-10000 digit.
  if (v.size() < 8 || v.size() % 2 != 0) return std::nullopt;
  // A negative digit count is treated as zero, so only an 8-byte value is then accepted.
  const std::int64_t ndigits = std::max<std::int16_t>(be_as<std::int16_t>(v.substr(0, 2)), 0);
  const std::int64_t weight = be_as<std::int16_t>(v.substr(2, 2));
  const auto sign = be_as<std::uint16_t>(v.substr(4, 2));
  const auto dscale = be_as<std::uint16_t>(v.substr(6, 2));
  if (v.size() != static_cast<std::size_t>(8 + 2 * ndigits)) return std::nullopt;
  // These three sign words give nothing, and the caller falls back to the raw bytes.
  if (sign == 0xC000 || sign == 0xD000 || sign == 0xF000) return std::nullopt;
  std::vector<std::uint16_t> digits(static_cast<std::size_t>(ndigits));
  for (std::int64_t i = 0; i < ndigits; ++i) {
    digits[static_cast<std::size_t>(i)] = be_as<std::uint16_t>(v.substr(static_cast<std::size_t>(8 + 2 * i), 2));
    // Each digit is a base-10000 group, so a word of 10000 or more is malformed.
    if (digits[static_cast<std::size_t>(i)] >= 10000) return std::nullopt;
  }
  // Digits past either end read as 0, which pads a large weight or a long scale with zeros: one
  // digit 1 at weight 1 prints 10000.
  auto digit = [&](std::int64_t i) -> unsigned {
    return i >= 0 && i < ndigits ? digits[static_cast<std::size_t>(i)] : 0;
  };
  char group[8];
  std::string out;
  // The weight is the power of 10000 of the first digit; below zero, the integer part is just 0.
  if (weight < 0) {
    out = "0";
  } else {
    // The leading group is unpadded and later groups have four digits. Digits 12 and 3400 at
    // weight 0 and scale 2 print 12, then the fraction group 3400 is cut to 34, giving 12.34.
    out = std::to_string(digit(0));
    for (std::int64_t i = 1; i <= weight; ++i) {
      std::snprintf(group, sizeof group, "%04u", digit(i));
      out += group;
    }
  }
  if (dscale > 0) {
    std::string frac;
    for (std::int64_t i = 0; i < (dscale + 3) / 4; ++i) {
      std::snprintf(group, sizeof group, "%04u", digit(weight + 1 + i));
      frac += group;
    }
    // Whole four-digit groups are always at least dscale long, so this only cuts: weight -1, digit
    // 5000 and scale 2 print 0.50.
    frac.resize(dscale);
    out += "." + frac;
  }
  // Only sign 0x4000 writes a minus, and only when a nonzero digit was printed, so a negative zero
  // reads 0.
  if (sign == 0x4000 && out.find_first_of("123456789") != std::string::npos) out.insert(0, "-");
  return out;
}

}  // namespace commands
