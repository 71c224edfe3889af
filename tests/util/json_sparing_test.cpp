// Reading a call that carries a password without letting the JSON reader see it: the
// value read is the one the plain reader gives for every text (escapes, surrogate pairs,
// members named twice, parts left out for depth), and a text the plain reader refuses
// is refused too.

#include <gtest/gtest.h>

#include <string>

#include "lib/secret_call.hpp"
#include "util/json_builder.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace {

using util::Json;

struct Read {
  bool ok = false;
  Json value;
  bool too_deep = false;
};

template <class F>
Read read_with(F parse) {
  Read out;
  try {
    auto parsed = parse();
    out.ok = true;
    out.value = std::move(parsed.value);
    out.too_deep = parsed.too_deep;
  } catch (const Json::exception&) {
  }
  return out;
}

TEST(JsonSparing, ReadsWhatThePlainReaderReads) {
  const std::string kCases[] = {
      R"({"password":"plain"})",
      R"({"email":"a@b.c","password":"correct horse","serverUrl":""})",
      R"({"password":"q\"uo\\te\/s\b\f\n\r\t"})",
      R"({"password":"\u00e9t\u00C9 \ud83d\ude00 \u0000 end"})",
      "{\"password\":\"r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x94\x91\"}",
      R"({"password":""})",
      R"({"password" : "spaced" , "x" : 1})",
      R"({"pass\u0077ord":"escaped name"})",
      R"({"password":"first","password":"second"})",
      R"({"password":1,"other":"password","nested":{"password":"deep"},"list":[{"password":"in a list"}]})",
      R"({"password":null,"x":"password"})",
      R"({"a":{"b":{"password":"too deep"}},"password":"kept"})",
      R"({"id":7,"cmd":"unlock","args":{"email":"e","password":"p\u0041ss","serverUrl":""}})",
      // Refused by the plain reader, so refused here as well.
      R"({"password":"\ud800 lone high half"})",
      R"({"password":"\udc00 lone low half"})",
      R"({"password":"bad \x escape"})",
      R"({"password":"\u12"})",
      "{\"password\":\"raw \x01 control\"}",
      "{\"password\":\"bad utf-8 \xC3\x28\"}",
      "{\"password\":\"overlong \xC0\xAF\"}",
      R"({"password":"unterminated})",
      R"({"password":"a" "b"})",
  };
  for (const auto& text : kCases) {
    SCOPED_TRACE(text);
    for (std::size_t depth : {2u, 8u}) {
      Read plain = read_with([&] { return util::parse_bounded(text, depth); });
      Read spared = read_with([&] { return util::parse_bounded_sparing(text, depth, "password"); });
      EXPECT_EQ(spared.ok, plain.ok) << "depth " << depth;
      EXPECT_EQ(spared.value, plain.value) << "depth " << depth;
      EXPECT_EQ(spared.too_deep, plain.too_deep) << "depth " << depth;
    }
  }
}

TEST(JsonSparing, OnlyCallsThatCarryASecretAreReadApart) {
  // The same reading either way; what differs is only which reader saw the password.
  const std::string unlock = R"({"id":1,"cmd":"unlock","args":{"email":"e","password":"pw","serverUrl":""}})";
  const std::string other = R"({"id":2,"cmd":"database_test_postgres","args":{"password":"db"}})";
  EXPECT_EQ(lib::parse_call_message(unlock, 8).value, util::parse_bounded(unlock, 8).value);
  EXPECT_EQ(lib::parse_call_message(other, 8).value, util::parse_bounded(other, 8).value);
  EXPECT_EQ(lib::parse_call_arguments("signup", R"({"password":"x\ty"})", 8).value["password"], "x\ty");

  std::string text = unlock;
  lib::wipe_call_text(text);
  EXPECT_TRUE(text.empty());
  std::string plain = R"({"id":3,"cmd":"lock"})";
  lib::wipe_call_text(plain);
  EXPECT_EQ(plain, R"({"id":3,"cmd":"lock"})") << "a call without a password is left as it is";
}

TEST(JsonSparing, SecretBodiesAreWrittenAsTheSerialiserWrites) {
  const std::string kTexts[] = {"plain", "q\"uo\\te/s\b\f\n\r\t", std::string("nul\0x", 5), "\x01\x1f\x7f", "r\xC3\xA9sum\xC3\xA9"};
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    std::string out;
    util::append_json_string(out, text);
    EXPECT_EQ(out, util::dump_compact(Json(text)));
    EXPECT_EQ(out.size(), util::json_string_size(text));
  }
}

}  // namespace
