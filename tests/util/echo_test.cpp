// Error texts that quote a caller's value quote at most a few hundred bytes of it, and a
// batch line that does not read as a whole still answers under its id.

#include "util/echo.hpp"

#include <gtest/gtest.h>

#include "support/test_app.hpp"
#include "util/json_member.hpp"

namespace {

using util::Json;

TEST(Echo, CutsAtACharacterBoundary) {
  EXPECT_EQ(util::echo("postgres"), "postgres");
  EXPECT_EQ(util::echo(std::string(util::kMaxEchoBytes, 'a')), std::string(util::kMaxEchoBytes, 'a'));
  EXPECT_EQ(util::echo(std::string(util::kMaxEchoBytes + 1, 'a')), std::string(util::kMaxEchoBytes, 'a') + "…");
  // "数" is three bytes: the cut falls before the one that would not fit whole.
  std::string chinese;
  while (chinese.size() < 2 * util::kMaxEchoBytes) chinese += "数";
  const std::string cut = util::echo(chinese);
  EXPECT_EQ(cut, chinese.substr(0, util::kMaxEchoBytes / 3 * 3) + "…");
}

TEST(Echo, RefusalsOfHugeArgumentsStayShort) {
  test_support::TestApp app(test_support::memory_keychain());
  const std::string huge(10 * 1024 * 1024, 'A');
  struct Case {
    std::string command;
    Json args;
    std::string starts;
  };
  const Case kCases[] = {
      {"database_classify_sql", Json{{"engine", huge}, {"sql", "select 1"}}, "未知的数据库引擎：AAAA"},
      {"database_test_postgres", Json{{"config", {{"host", "h"}, {"port", huge}, {"user", "u"}, {"password", ""}}}},
       "invalid args `config` for command `database_test_postgres`: invalid type: string \"AAAA"},
      {huge, Json::object(), "command AAAA"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command.substr(0, 40));
    auto answer = app.call("tool-database", c.command, c.args);
    ASSERT_FALSE(answer.ok());
    ASSERT_TRUE(answer.value.is_string());
    const auto& text = answer.value.get_ref<const std::string&>();
    EXPECT_TRUE(text.starts_with(c.starts)) << text.substr(0, 200);
    EXPECT_LE(text.size(), 2 * util::kMaxEchoBytes) << text.substr(0, 200);
    EXPECT_NE(text.find("…"), std::string::npos);
  }
}

TEST(LenientMember, IdsOfLinesThatDoNotRead) {
  struct Case {
    std::string_view line;
    std::optional<Json> id;
  };
  const Case kCases[] = {
      {R"({"id":7,"cmd":"x","args":{"n":1e400}})", Json(7)},
      {R"({"cmd":"x","args":{"n":[1e400,"}"]},"id":"late"})", Json("late")},
      {R"({"id":"a\"b","args":{"n":-1e400}})", Json("a\"b")},
      {R"( { "args" : {"id":1} , "id" : 2 , "x":1e999 } )", Json(2)},
      {R"({"id":1,"id":2,"args":1e400})", Json(2)},
      {R"({"id":{"nested":1},"args":1e400})", std::nullopt},
      {R"({"id":1e400})", std::nullopt},
      {R"({"cmd":"x","args":1e400})", std::nullopt},
      {R"([1,{"id":3}])", std::nullopt},
      {R"({"args":{"unclosed":1e400,"id":4)", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(util::lenient_member(c.line, "id"), c.id);
  }
}

}  // namespace
