#include "commands/api/api_workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commands/api/api_harness.hpp"

namespace api_test {
namespace {

using util::Json;

using test_support::read_file;

TEST(ApiWorkspace, SaveLoadAndLimits) {
  ApiApp app(test_support::memory_keychain());
  const auto file = app.data_dir() / "api-client" / "workspace.json";

  EXPECT_EQ(app.call("tool-api", "load_api_workspace", Json::object()).value, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));

  Json doc = Json::parse(R"({"b":1,"a":{"d":2,"c":3},"e":[]})");
  EXPECT_EQ(app.call("tool-api", "save_api_workspace", Json{{"workspace", doc}}).value, nullptr);
  EXPECT_EQ(read_file(file), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1,\n  \"e\": []\n}");
  EXPECT_EQ(util::sorted(app.call("tool-api", "load_api_workspace", Json::object()).value), util::sorted(doc));

  // A string of n bytes is written as n + 2.
  const std::size_t cap = commands::kMaxApiWorkspaceBytes;
  EXPECT_EQ(app.call("tool-api", "save_api_workspace", Json{{"workspace", std::string(cap - 2, 'x')}}).value, nullptr);
  EXPECT_EQ(std::filesystem::file_size(file), cap);
  auto refused = app.call("tool-api", "save_api_workspace", Json{{"workspace", std::string(cap - 1, 'y')}});
  EXPECT_EQ(error_text(refused), "API 工作区超过 5 MiB，无法保存");
  EXPECT_EQ(read_file(file)[1], 'x') << "the old file stays";

  EXPECT_EQ(app.call("tool-api", "save_api_workspace", Json{{"workspace", nullptr}}).value, nullptr);
  EXPECT_EQ(read_file(file), "null");
  { std::ofstream(file, std::ios::trunc) << "{oops"; }
  EXPECT_EQ(error_text(app.call("tool-api", "load_api_workspace", Json::object())).rfind("API 工作区文件已损坏：", 0),
            0u);
  EXPECT_EQ(read_file(file), "{oops");
}

// The writer stops at the limit instead of writing the whole pretty form first.
TEST(ApiWorkspace, PrettyFormIsMeasuredAgainstTheLimitWhileWriting) {
  ApiApp app(test_support::memory_keychain());
  const auto file = app.data_dir() / "api-client" / "workspace.json";
  const std::size_t cap = commands::kMaxApiWorkspaceBytes;

  // A 1 MB request whose pretty form would be 400 MB: 500,000 zeros 400 levels down,
  // each on a line of its own behind 800 spaces.
  std::string indented = std::string(400, '[') + "0";
  for (int i = 1; i < 500'000; ++i) indented += ",0";
  indented += std::string(400, ']');

  struct Case {
    const char* name;
    Json workspace;
    bool saved;
  };
  // ["…"] is written as "[\n  \"…\"\n]": eight bytes around the text.
  const Case kCases[] = {
      {"at the limit", Json::array({std::string(cap - 8, 'a')}), true},
      {"one byte past", Json::array({std::string(cap - 7, 'b')}), false},
      {"deep indentation", Json::parse(indented), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = app.call("tool-api", "save_api_workspace", Json{{"workspace", c.workspace}});
    if (c.saved) {
      EXPECT_EQ(answer.value, nullptr);
      EXPECT_EQ(std::filesystem::file_size(file), cap);
    } else {
      EXPECT_EQ(error_text(answer), "API 工作区超过 5 MiB，无法保存");
      EXPECT_EQ(read_file(file).substr(0, 6), "[\n  \"a") << "the old file stays";
    }
  }
}

TEST(ApiSecrets, RoundTripInTheSecretService) {
  if (const char* skip = std::getenv("KAVO_SKIP_KEYRING"); skip && std::string(skip) == "1") GTEST_SKIP();
  ApiApp app(test_support::secret_service_keychain());
  const std::string key = "request:" + util::random_hex128();

  auto first = app.call("tool-api", "get_api_secret", Json{{"key", key}});
  ASSERT_EQ(first.outcome, lib::Outcome::kOk)
      << first.value.dump() << " (run the tests through scripts/test.sh, which provides a keyring)";
  EXPECT_EQ(first.value, nullptr);
  EXPECT_EQ(app.call("tool-api", "set_api_secret", Json{{"key", key}, {"value", "one"}}).value, nullptr);
  EXPECT_EQ(app.call("tool-api", "set_api_secret", Json{{"key", key}, {"value", "{\"token\":\"二\"}"}}).value, nullptr);
  EXPECT_EQ(app.call("tool-api", "get_api_secret", Json{{"key", key}}).value, "{\"token\":\"二\"}");
  EXPECT_EQ(app.call("tool-api", "delete_api_secret", Json{{"key", key}}).value, nullptr);
  EXPECT_EQ(app.call("tool-api", "get_api_secret", Json{{"key", key}}).value, nullptr);
  EXPECT_EQ(app.call("tool-api", "delete_api_secret", Json{{"key", key}}).value, nullptr);

  for (const std::string& bad : std::vector<std::string>{"", "a/b", "a b", std::string(201, 'k')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_text(app.call("tool-api", "set_api_secret", Json{{"key", bad}, {"value", "v"}})), "无效的凭据标识");
    EXPECT_EQ(error_text(app.call("tool-api", "get_api_secret", Json{{"key", bad}})), "无效的凭据标识");
  }
}

}  // namespace
}  // namespace api_test
