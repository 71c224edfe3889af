#pragma once
// The strict record decoder. Every record the native side reads from JSON (command
// arguments, stored files, server replies) goes through here, so that refusals read
// the same everywhere:
//   missing field `url`                 duplicate field `host`
//   unknown field `x`, expected one of `a`, `b`
//   invalid type: string "5", expected u16
//   invalid value: integer `-1`, expected u32
//   invalid length 3, expected struct ApiEntry with 3 elements
//
// A record type describes itself once:
//
//   struct PostgresConfig {
//     std::string host;
//     std::uint16_t port = 5432;
//     std::optional<std::string> password;
//     static constexpr std::string_view kRecordName = "PostgresConfig";
//     static constexpr record::Unknown kUnknown = record::Unknown::kIgnore;
//     static constexpr bool kArrayForm = true;     // also accepted as [host, port, ...]
//     template <class F> static void fields(F& f, PostgresConfig& r) {
//       f.required("host", r.host);
//       f.defaulted("port", r.port);   // absent: keeps 5432; present: must be valid
//       f.optional("password", r.password);  // absent or null: nullopt
//     }
//   };
//
// and is read with `record::decode<PostgresConfig>(json)`.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace record {

using util::Json;

// Thrown only inside the decoder; `decode` turns it into the error text.
struct DecodeError {
  std::string message;
};

enum class Unknown { kIgnore, kRefuse };

// "integer `5`", "string \"a\"", "map", ... : how a refusal names what it found.
std::string describe(const Json& value);

[[noreturn]] void invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void invalid_value(const Json& found, std::string_view expected);

// Value readers. Specialise `Value<T>` for a type of your own (an enum read from
// a word, say); records with `kRecordName` are handled by the generic one below.
template <class T, class = void>
struct Value;

template <>
struct Value<std::string> {
  static std::string read(const Json& v);
};
template <>
struct Value<bool> {
  static bool read(const Json& v);
};
template <>
struct Value<double> {
  static double read(const Json& v);
};
template <>
struct Value<Json> {
  static Json read(const Json& v) { return v; }
};

// Integers: never from a fraction or an exponent; out of range is an invalid value.
std::uint64_t read_unsigned(const Json& v, std::uint64_t max, std::string_view expected);
std::int64_t read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view expected);

template <class T>
constexpr std::string_view int_name() {
  constexpr std::size_t kBits = sizeof(T) * 8;
  if constexpr (std::is_unsigned_v<T>) {
    return kBits == 8 ? "u8" : kBits == 16 ? "u16" : kBits == 32 ? "u32" : "u64";
  } else {
    return kBits == 8 ? "i8" : kBits == 16 ? "i16" : kBits == 32 ? "i32" : "i64";
  }
}

template <class T>
struct Value<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(const Json& v) {
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>()));
    } else {
      return static_cast<T>(
          read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>()));
    }
  }
};

template <class T>
struct Value<std::optional<T>> {
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Value<T>::read(v);
  }
};

template <class T>
struct Value<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(Value<T>::read(item));
    return out;
  }
};

template <class T>
struct Value<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Json& v) {
    if (!v.is_object()) invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) out.emplace(key, Value<T>::read(item));
    return out;
  }
};

template <class T>
concept Record = requires {
  T::kRecordName;
};

namespace detail {

struct Field {
  std::string_view key;
  enum class Kind { kRequired, kDefaulted, kOptional } kind;
  std::function<void(const Json&)> read;
};

class FieldList {
 public:
  template <class V>
  void required(std::string_view key, V& out) {
    add(key, Field::Kind::kRequired, out);
  }
  template <class V>
  void defaulted(std::string_view key, V& out) {
    add(key, Field::Kind::kDefaulted, out);
  }
  template <class V>
  void optional(std::string_view key, std::optional<V>& out) {
    add(key, Field::Kind::kOptional, out);
  }

  std::vector<Field> fields;

 private:
  template <class V>
  void add(std::string_view key, Field::Kind kind, V& out) {
    fields.push_back(Field{key, kind, [&out](const Json& v) { out = Value<V>::read(v); }});
  }
};

struct Shape {
  std::string_view name;
  Unknown unknown;
  bool array_form;
};

template <class T>
constexpr bool array_form() {
  if constexpr (requires { T::kArrayForm; }) {
    return T::kArrayForm;
  } else {
    return false;
  }
}
template <class T>
constexpr Unknown unknown_keys() {
  if constexpr (requires { T::kUnknown; }) {
    return T::kUnknown;
  } else {
    return Unknown::kIgnore;
  }
}

// Fills the fields from an object or, where allowed, a positional array.
void read_fields(const Json& v, const Shape& shape, std::vector<Field>& fields);

}  // namespace detail

template <Record T>
struct Value<T> {
  static T read(const Json& v) {
    T out{};
    detail::FieldList list;
    T::fields(list, out);
    detail::read_fields(v, detail::Shape{T::kRecordName, detail::unknown_keys<T>(), detail::array_form<T>()},
                        list.fields);
    return out;
  }
};

// Reads a value of type T, or answers the refusal text.
template <class T>
util::Result<T> decode(const Json& v) {
  try {
    return Value<T>::read(v);
  } catch (const DecodeError& e) {
    return util::err(e.message);
  }
}

// Parses JSON text, refusing a key given twice in any object ("duplicate field `k`").
// Other syntax errors answer the parser's text, which names the line and column.
util::Result<Json> parse_strict(std::string_view text);

// parse_strict, then decode.
template <class T>
util::Result<T> decode_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return util::err(std::move(parsed).error());
  return decode<T>(*parsed);
}

// The parser's text for a syntax error without the library's "[json.exception...]" tag.
std::string parse_error_text(const std::exception& e);

}  // namespace record
