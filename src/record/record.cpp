/*
 * Implements the shared parts of the strict decoder. It names found values for refusal messages,
 * reads integers with range checks, matches a record's fields against an object or a positional
 * array, and runs the bounded JSON parse behind parse_strict and parse_document. Readers refuse by
 * throwing DecodeError through invalid_type and invalid_value. The record templates in the header
 * collect a FieldList and call read_fields, which hands off to read_object or read_array. Both
 * parse entry points share parse_bounded and differ only in how they treat a key given twice.
 */
#include "record/record.hpp"

#include <cmath>
#include <exception>

#include "record/document.hpp"
#include "util/echo.hpp"
#include "util/json_builder.hpp"

namespace record {

// Names a value by its JSON type. Only scalars show their content, so a refusal never prints a
// whole array or object.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string text = Json(d).dump();
      // A whole float gets ".0" added so it still reads as floating point: if 2.0 dumped as `2`,
      // it prints as `2.0`. Non-finite values get no suffix.
      if (std::isfinite(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      // The string goes through util::echo and is then JSON-quoted, giving for example string "a".
      return "string " + util::dump_compact(Json(util::echo(v.get_ref<const std::string&>())));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void invalid_type(const Json& found, std::string_view expected) {
  throw DecodeError{"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

void invalid_value(const Json& found, std::string_view expected) {
  throw DecodeError{"invalid value: " + describe(found) + ", expected " + std::string(expected)};
}

std::string Value<std::string>::read(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

bool Value<bool>::read(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

double Value<double>::read(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

// Both storage kinds are checked against max, so a u16 reader given 70000 refuses with invalid
// value: integer `70000`, expected u16. Floats, strings and other types fall through to
// invalid_type, which never returns.
std::uint64_t read_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) invalid_value(v, expected);
    return n;
  }
  if (v.is_number_integer()) {
    // Signed storage: a value built in code rather than parsed may still be non-negative.
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) invalid_value(v, expected);
    return static_cast<std::uint64_t>(n);
  }
  invalid_type(v, expected);
}

// An unsigned value is compared with max as unsigned. So 2^63 read as i64 exceeds max and is
// refused before the cast could wrap it negative.
std::int64_t read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) invalid_value(v, expected);
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < min || n > max) invalid_value(v, expected);
    return n;
  }
  invalid_type(v, expected);
}

namespace detail {
namespace {

// Lists the record's keys for an unknown-field refusal: one field gives expected `a`, two give
// expected one of `a`, `b`.
std::string quoted_list(const std::vector<Field>& fields) {
  if (fields.empty()) return "there are no fields";
  std::string out = fields.size() == 1 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(fields[i].key) + "`";
  }
  return out;
}

std::string expected_struct(const Shape& shape) { return "struct " + std::string(shape.name); }

std::string with_elements(const Shape& shape, std::size_t n) {
  return expected_struct(shape) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Each key is matched against the fields in order, and the first match wins. Unknown keys are
// refused or skipped according to shape.unknown. Missing required fields are checked only after
// every present key is read, so an unknown key or a bad value is reported before a missing field.
// Absent defaulted and optional fields keep whatever the record already held.
void read_object(const Json& v, const Shape& shape, std::vector<Field>& fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, item] : v.items()) {
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      if (shape.unknown == Unknown::kRefuse) {
        throw DecodeError{"unknown field `" + util::echo(key) + "`, " + quoted_list(fields)};
      }
      continue;
    }
    seen[index] = true;
    fields[index].read(item);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].kind == Field::Kind::kRequired) {
      throw DecodeError{"missing field `" + std::string(fields[i].key) + "`"};
    }
  }
}

// Position i feeds field i. A short array passes only while the missing tail fields are not
// required. For three fields with the last one optional, [a, b] passes, while [a] fails with
// invalid length 1, expected struct X with 3 elements.
void read_array(const Json& v, const Shape& shape, std::vector<Field>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < v.size()) {
      fields[i].read(v[i]);
    } else if (fields[i].kind == Field::Kind::kRequired) {
      throw DecodeError{"invalid length " + std::to_string(v.size()) + ", expected " +
                        with_elements(shape, fields.size())};
    }
  }
  // Extra elements are refused only after the fields were read, so a bad element earlier in the
  // array is reported first.
  if (v.size() > fields.size()) {
    throw DecodeError{"invalid length " + std::to_string(v.size()) + ", expected " +
                      with_elements(shape, fields.size())};
  }
}

}  // namespace

void read_fields(const Json& v, const Shape& shape, std::vector<Field>& fields) {
  if (v.is_object()) return read_object(v, shape, fields);
  // Without kArrayForm an array falls through to invalid type: sequence, expected struct Name.
  if (v.is_array() && shape.array_form) return read_array(v, shape, fields);
  invalid_type(v, expected_struct(shape));
}

}  // namespace detail

namespace {

// Reads as nlohmann's own DOM parser would, but refuses any array or object nested
// deeper than util::kMaxJsonDepth before building it (copying, sorting and writing a
// value recurse once per level) and, when asked, stops at the first object that names a
// key twice (nlohmann would silently keep the last one). Reading itself is iterative and
// linear in the text.
util::Result<Json> parse_bounded(std::string_view text, util::DuplicateKeys duplicates) {
  Json root;
  util::JsonBuilder builder(root, {util::kMaxJsonDepth, duplicates, util::TooDeep::kRefuse});
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  // The builder's own stop reason is checked before sax_parse's result, so a duplicate key or
  // excess depth is named rather than the generic failure below.
  switch (builder.stop()) {
    case util::JsonBuilder::Stop::kNone:
      break;
    case util::JsonBuilder::Stop::kDuplicate:
      return util::err("duplicate field `" + util::echo(builder.duplicate_key()) + "`");
    case util::JsonBuilder::Stop::kTooDeep:
      return util::err(too_deep_text());
    case util::JsonBuilder::Stop::kSyntax:
      try {
        // The syntax error is stored as an exception; rethrowing it here is how its message is
        // read.
        std::rethrow_exception(builder.syntax_error());
      } catch (const std::exception& e) {
        return util::err(parse_error_text(e));
      }
  }
  // Reached when the parse failed without the builder recording a reason.
  if (!ok) return util::err("invalid JSON");
  return root;
}

}  // namespace

std::string parse_error_text(const std::exception& e) {
  std::string text = e.what();
  // Drops the library's bracketed tag and the space after it, leaving only the message itself.
  if (text.rfind("[json.exception.", 0) == 0) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  // The token the parser stopped at may be a whole unterminated string of the input.
  constexpr std::string_view kLastRead = "last read: ";
  // Only the part after the marker goes through util::echo; the line and column before it stay as
  // written.
  if (auto at = text.find(kLastRead); at != std::string::npos) {
    const std::size_t from = at + kLastRead.size();
    text = text.substr(0, from) + util::echo(std::string_view(text).substr(from));
  }
  return text;
}

std::string too_deep_text() { return "nested deeper than " + std::to_string(util::kMaxJsonDepth) + " levels"; }

// The two entry points differ only on duplicate keys: parse_strict refuses them, parse_document
// keeps the last value.
util::Result<Json> parse_strict(std::string_view text) { return parse_bounded(text, util::DuplicateKeys::kRefuse); }

util::Result<Json> parse_document(std::string_view text) { return parse_bounded(text, util::DuplicateKeys::kKeepLast); }

}  // namespace record
