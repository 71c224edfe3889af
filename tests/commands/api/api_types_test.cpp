#include "commands/api/api_types.hpp"

#include <gtest/gtest.h>

#include "commands/api/api_harness.hpp"
#include "commands/api/api_response.hpp"

namespace commands {
namespace {

using util::Json;

TEST(ApiRecords, DecodeTable) {
  Json full = api_test::request("GET", "http://x/");
  Json without_defaults = full;
  without_defaults.erase("cookies");
  without_defaults.erase("proxy_mode");
  without_defaults.erase("proxy_url");
  without_defaults["row_id"] = 7;  // unknown keys are ignored
  Json no_timeout = full;
  no_timeout.erase("timeout_seconds");
  Json null_token = full;
  null_token["auth_token"] = nullptr;
  Json negative = full;
  negative["timeout_seconds"] = -1;
  Json as_array = Json::array();
  for (auto& [k, v] : full.items()) as_array.push_back(v);
  Json short_array = Json::array({"GET", "http://x/", Json::array(), Json::array()});

  struct Case {
    const char* name;
    Json input;
    std::string error;  // empty: decodes
  };
  const Case kCases[] = {
      {"full", full, ""},
      {"defaults", without_defaults, ""},
      {"array of 15", as_array, ""},
      {"empty object", Json::object(), "missing field `method`"},
      {"no timeout", no_timeout, "missing field `timeout_seconds`"},
      {"null token", null_token, "invalid type: null, expected a string"},
      {"negative timeout", negative, "invalid value: integer `-1`, expected u64"},
      {"short array", short_array, "invalid length 4, expected struct ApiRequestInput with 15 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = record::decode<ApiRequestInput>(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(got->cookies.empty());
      EXPECT_EQ(got->proxy_mode, "");
      EXPECT_EQ(got->timeout_seconds, 30u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }

  auto entry = record::decode<ApiEntry>(Json::array({"k", "v"}));
  EXPECT_EQ(entry.error(), "invalid length 2, expected struct ApiEntry with 3 elements");
  auto short_form = record::decode<ApiFormEntry>(Json::array({"k", "v", true}));
  ASSERT_TRUE(short_form.ok());
  EXPECT_EQ(short_form->value_type, "text");
  EXPECT_EQ(record::decode<ApiFormEntry>(Json::array({"k"})).error(),
            "invalid length 1, expected struct ApiFormEntry with 4 elements");
  EXPECT_EQ(record::decode<ApiEntry>(Json{{"key", "k"}, {"value", "v"}, {"enabled", "yes"}}).error(),
            "invalid type: string \"yes\", expected a boolean");
}

TEST(ApiRecords, RefusedInputNamesArgumentAndCommand) {
  api_test::ApiApp app(test_support::memory_keychain());
  auto answer = app.call("tool-api", "send_api_request", Json{{"input", Json::object()}, {"requestId", "r"}});
  EXPECT_EQ(answer.outcome, lib::Outcome::kRejected);
  EXPECT_EQ(answer.value, "invalid args `input` for command `send_api_request`: missing field `method`");
}

TEST(ApiRecords, ResponseKeysInOrder) {
  ApiResponseOutput out;
  out.status = 200;
  out.status_text = "OK";
  out.headers = {ApiEntry{"a", "1", true}};
  out.body_encoding = "text";
  EXPECT_EQ(util::dump_compact(out.to_json()),
            R"({"status":200,"status_text":"OK","duration_ms":0,"size_bytes":0,"headers":[{"key":"a","value":"1",)"
            R"("enabled":true}],"body":"","body_encoding":"text","truncated":false,"content_coding":null})");
  out.content_coding = ApiContentCoding{"gzip", 20, true, ""};
  EXPECT_EQ(util::dump_compact(out.to_json()["content_coding"]),
            R"({"codings":"gzip","received_bytes":20,"decoded":true,"error":""})");
}

TEST(ApiResponse, StatusTexts) {
  int known = 0;
  for (int code = 0; code < 1000; ++code) known += status_text(static_cast<std::uint16_t>(code)).empty() ? 0 : 1;
  EXPECT_EQ(known, 62);
  EXPECT_EQ(status_text(203), "Non Authoritative Information");
  EXPECT_EQ(status_text(413), "Payload Too Large");
  EXPECT_EQ(status_text(418), "I'm a teapot");
  EXPECT_EQ(status_text(422), "Unprocessable Entity");
  EXPECT_EQ(status_text(510), "Not Extended");
  EXPECT_EQ(status_text(404), "Not Found");
  EXPECT_EQ(status_text(299), "");
}

TEST(ApiResponse, BodyEncoding) {
  struct Case {
    const char* type;
    std::string bytes;
    const char* encoding;
    std::string body;
  };
  const Case kCases[] = {
      {"image/png", "\x89PNG", "base64", "iVBORw=="},
      {"application/octet-stream", "plain", "text", "plain"},
      {"application/json", "{\"a\":\"\xff\"}", "text", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {"", "\xE4\xB8", "base64", "5Lg="},  // valid text cut inside a character
      {"text/html; charset=latin1", "caf\xe9", "text", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    ApiResponseOutput out;
    encode_body(c.bytes, c.type, out);
    EXPECT_EQ(out.body_encoding, c.encoding);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.size_bytes, c.bytes.size());
  }
  // A Content-Type with non-ASCII bytes counts as absent.
  EXPECT_EQ(response_content_type({{"Content-Type", "text/plain; x=\xc3\xa9"}}), "");
  EXPECT_EQ(response_content_type({{"content-type", "Application/JSON"}}), "application/json");
}

}  // namespace
}  // namespace commands
