/*
 * Tests record::decode_text for PostgresConfig and MysqlConfig, which returns either the config or
 * an exact error string. The object form needs host, port, user and password, and port must be a
 * JSON integer within u16. Duplicate fields and nulls in optional string fields are rejected,
 * while unknown fields such as "extra" are accepted. The same structs also decode from a
 * positional array of exactly 7 elements, and enabled_tls returns null unless an enabled ssl
 * section is present.
 */
#include "commands/database/server_config.hpp"

#include <gtest/gtest.h>

namespace commands {
namespace {

// An empty error means the text must decode; otherwise the error must match word for word. Port 0
// is inside the u16 range, and 70000 and -1 are not. A JSON null for database or ca_path is a type
// error, not an absent field.
TEST(ServerConfigDecode, Cases) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: decodes
  };
  const Case kCases[] = {
      {R"({"host":"db","port":5432,"user":"u","password":""})", ""},
      {R"({"host":"db","port":0,"user":"u","password":"p","extra":{"ui":1}})", ""},
      {R"({"host":"db","port":70000,"user":"u","password":""})", "invalid value: integer `70000`, expected u16"},
      {R"({"host":"db","port":-1,"user":"u","password":""})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"db","port":"5432","user":"u","password":""})", "invalid type: string \"5432\", expected u16"},
      {R"({"host":"db","port":1,"user":"u"})", "missing field `password`"},
      {R"({"host":"db","host":"x","port":1,"user":"u","password":""})", "duplicate field `host`"},
      {R"({"host":"db","port":1,"user":"u","password":"","database":null})", "invalid type: null, expected a string"},
      {R"({"host":"db","port":1,"user":"u","password":"","ssl":{"enabled":true,"ca_path":null}})",
       "invalid type: null, expected a string"},
      {R"({"host":"db","port":1,"user":"u","password":"","ssl":{"enabled":true,"enabled":false}})",
       "duplicate field `enabled`"},
      {R"({"host":"db","port":1,"user":"u","password":"","ssl":"on"})",
       "invalid type: string \"on\", expected struct MysqlSsl"},
      {R"("db")", "invalid type: string \"db\", expected struct PostgresConfig"},
      {R"(["db",5432,"u"])", "invalid length 3, expected struct PostgresConfig with 7 elements"},
      {R"(["db",5432,"u","p","d",null,[true],1])", "invalid length 8, expected struct PostgresConfig with 7 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = record::decode_text<PostgresConfig>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ServerConfigDecode, DefaultsAndArrayForm) {
  // A top-level "ssl":null decodes as no ssl section at all, unlike null in the string fields
  // above.
  auto plain = record::decode_text<PostgresConfig>(R"({"host":"db","port":5432,"user":"u","password":"","ssl":null})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->database, "");
  EXPECT_FALSE(plain->connect_timeout_ms);
  EXPECT_FALSE(plain->ssl);
  EXPECT_EQ(enabled_tls(*plain), nullptr);

  // An empty ssl object takes defaults (enabled false, reject_unauthorized true), so enabled_tls
  // still gives null.
  auto empty_ssl = record::decode_text<MysqlConfig>(R"({"host":"h","port":3306,"user":"u","password":"","ssl":{}})");
  ASSERT_TRUE(empty_ssl) << empty_ssl.error();
  ASSERT_TRUE(empty_ssl->ssl);
  EXPECT_FALSE(empty_ssl->ssl->enabled);
  EXPECT_TRUE(empty_ssl->ssl->reject_unauthorized);
  EXPECT_EQ(enabled_tls(*empty_ssl), nullptr);

  // In array form, positions five to seven are database, connect_timeout_ms and ssl. The ssl array
  // holds enabled and then ca_path, and reject_unauthorized keeps its default of true.
  auto array = record::decode_text<PostgresConfig>(R"(["h",1,"u","p","d",2000,[true,"ca"]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->database, "d");
  EXPECT_EQ(array->connect_timeout_ms, 2000u);
  ASSERT_NE(enabled_tls(*array), nullptr);
  EXPECT_EQ(array->ssl->ca_path, "ca");
  EXPECT_TRUE(array->ssl->reject_unauthorized);

  // A MysqlConfig error names MysqlConfig, so the message follows the type being decoded.
  auto mysql = record::decode_text<MysqlConfig>(R"("x")");
  ASSERT_FALSE(mysql);
  EXPECT_EQ(mysql.error(), "invalid type: string \"x\", expected struct MysqlConfig");
}

}  // namespace
}  // namespace commands
