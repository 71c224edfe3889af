/*
 * Tests how records are decoded from JSON text. Each record type lists its fields in a static
 * `fields` template that the decoder visits with `required`, `defaulted` or `optional`. Class
 * constants choose the accepted shapes: `kArrayForm` lets a record also be read from a JSON array,
 * and `kUnknown` decides whether unexpected keys fail. The tables compare exact error texts,
 * including for records nested inside other records.
 */
#include "record/record.hpp"

#include <gtest/gtest.h>

namespace {

using util::Json;

// With `kArrayForm`, an array of 2 or 3 items is accepted, since the two required fields must be
// there and `enabled` may be left out. Lengths 1 and 4 fail. Unknown object keys such as `extra`
// are ignored here.
struct Entry {
  std::string name;
  std::string value;
  bool enabled = true;
  static constexpr std::string_view kRecordName = "Entry";
  static constexpr bool kArrayForm = true;
  template <class F>
  static void fields(F& f, Entry& r) {
    f.required("name", r.name);
    f.required("value", r.value);
    // If the key is absent, `enabled` keeps its initializer `true`, but an explicit `null` is
    // refused.
    f.defaulted("enabled", r.enabled);
  }
};

struct Strict {
  // Only whole integers from 0 to 65535 fit. Any floating-point literal fails, and `2e1` is
  // reported as `20.0`.
  std::uint16_t port = 22;
  std::optional<std::string> note;
  std::vector<Entry> entries;
  static constexpr std::string_view kRecordName = "Strict";
  // The refusal lists the allowed names in the order `fields` declares them.
  static constexpr record::Unknown kUnknown = record::Unknown::kRefuse;
  template <class F>
  static void fields(F& f, Strict& r) {
    f.defaulted("port", r.port);
    f.optional("note", r.note);
    f.defaulted("entries", r.entries);
  }
};

// Folds success into "ok" so each case compares a single string.
template <class T>
std::string outcome(std::string_view text) {
  auto r = record::decode_text<T>(text);
  return r ? "ok" : r.error();
}

TEST(RecordDecoder, RefusalsReadTheSameEverywhere) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case kEntry[] = {
      {R"({"name":"a","value":"b"})", "ok"},
      {R"({"name":"a","value":"b","extra":1})", "ok"},
      {R"(["a","b"])", "ok"},
      {R"(["a","b",false])", "ok"},
      {R"({"value":"b"})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"a","name":"b","value":"c"})", "duplicate field `name`"},
      {R"({"name":1,"value":"b"})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","value":"b","enabled":null})", "invalid type: null, expected a boolean"},
      {R"(["a"])", "invalid length 1, expected struct Entry with 3 elements"},
      {R"(["a","b",true,4])", "invalid length 4, expected struct Entry with 3 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Entry"},
  };
  for (const auto& c : kEntry) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Entry>(c.text), c.want);
  }
  const Case kStrict[] = {
      {R"({})", "ok"},
      {R"({"port":65535,"note":null})", "ok"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":22.0})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"port":2e1})", "invalid type: floating point `20.0`, expected u16"},
      {R"({"prot":22})", "unknown field `prot`, expected one of `port`, `note`, `entries`"},
      {R"([22])", "invalid type: sequence, expected struct Strict"},
      {R"({"entries":[{"name":"a"}]})", "missing field `value`"},
      {R"({"entries":[{"name":"a","value":"b","name":"c"}]})", "duplicate field `name`"},
  };
  for (const auto& c : kStrict) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Strict>(c.text), c.want);
  }
}

TEST(RecordDecoder, KeepsDefaultsAndReadsNestedRecords) {
  // One array mixes both forms. The array-form item gets the default `enabled`.
  auto strict = record::decode_text<Strict>(R"({"entries":[["k","v"],{"name":"n","value":"w","enabled":false}]})");
  ASSERT_TRUE(strict.ok()) << strict.error();
  EXPECT_EQ(strict->port, 22);
  EXPECT_EQ(strict->note, std::nullopt);
  ASSERT_EQ(strict->entries.size(), 2u);
  EXPECT_TRUE(strict->entries[0].enabled);
  EXPECT_FALSE(strict->entries[1].enabled);
}

TEST(RecordDecoder, SyntaxErrorsNameTheirPlace) {
  auto parsed = record::parse_strict("{\"a\": }");
  ASSERT_FALSE(parsed.ok());
  // Column 7 is the `}` that stands where a value was expected.
  EXPECT_NE(parsed.error().find("line 1, column 7"), std::string::npos) << parsed.error();
  EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos);
}

}  // namespace
