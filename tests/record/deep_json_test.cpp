// JSON from outside nested far deeper than any document of ours: every reader refuses it
// with its own text instead of overflowing the stack.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "record/document.hpp"
#include "record/record.hpp"
#include "support/account_server.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

// `levels` arrays inside each other, the innermost holding an object: "[[…[{}]…]]".
std::string nested(std::size_t levels, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + 2);
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += "{}";
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

std::string error_text(const test_support::Answer& a) {
  EXPECT_FALSE(a.ok()) << a.value;
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

TEST(DeepJson, BothParsersStopAtTheCommandArgumentDepth) {
  // 511 arrays and the object inside them: 512 levels, the deepest taken.
  for (auto parse : {record::parse_strict, record::parse_document}) {
    auto deepest = parse(nested(511));
    ASSERT_TRUE(deepest) << deepest.error();
    EXPECT_EQ(parse(nested(512)).error(), "nested deeper than 512 levels");
    EXPECT_EQ(parse(nested(100000)).error(), "nested deeper than 512 levels");
    // Objects that grow while deep values sit in them (an object copies its members when
    // it grows), and text that stops in the middle.
    EXPECT_EQ(parse(nested(60000, R"({"a":0,"b":)", "}")).error(), "nested deeper than 512 levels");
    EXPECT_FALSE(parse(std::string(200000, '[')));
  }
  EXPECT_EQ(record::parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(*record::parse_document(R"({"a":1,"b":0,"a":2})"), (Json{{"a", 2}, {"b", 0}}));
  // Typed records read through the strict parser.
  EXPECT_EQ(record::decode_text<std::vector<std::string>>(nested(100000)).error(), "nested deeper than 512 levels");
}

TEST(DeepJson, StoredFilesAnswerTheirDamageText) {
  test_support::TestApp app(test_support::memory_keychain(),
                            {.windows = {"tool-database", "tool-api", "tool-ssh", "tool-markdown"}});
  const std::string deep = nested(100000, R"({"tabs":)", "}");
  struct Case {
    fs::path file;
    std::string window;
    std::string command;
    Json args;
    std::string want_prefix;
  };
  const Case kCases[] = {
      {"database/tabs.json", "tool-database", "load_database_tabs", Json::object(), "数据库标签文件已损坏："},
      {"database/connections.json", "tool-database", "load_database_connections", Json::object(),
       "数据库连接文件已损坏："},
      {"database/history.json", "tool-database", "load_database_history", Json::object(),
       "数据库查询历史文件已损坏："},
      {"api-client/workspace.json", "tool-api", "load_api_workspace", Json::object(), "API 工作区文件已损坏："},
      {"markdown-drafts/open-files.json", "tool-markdown", "list_markdown_open_files", Json::object(),
       "打开的 Markdown 文件列表已损坏："},
      {"crash-report.json", "main", "pending_crash_report", Json::object(), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    const fs::path path = app.data_dir() / c.file;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << deep;
    EXPECT_EQ(error_text(app.call(c.window, c.command, c.args)), c.want_prefix + "nested deeper than 512 levels");
  }

  // The SSH files answer with the SSH error record.
  const fs::path ssh = app.data_dir() / "ssh" / "connections.json";
  fs::create_directories(ssh.parent_path());
  std::ofstream(ssh, std::ios::binary | std::ios::trunc) << R"({"version":1,"connections":)" + nested(60000) + "}";
  auto listed = app.call("tool-ssh", "ssh_list_connections");
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.value.dump().find("SSH 连接文件格式无效：nested deeper than 512 levels"), std::string::npos)
      << listed.value;
  // The process is still here and still answers.
  EXPECT_TRUE(app.call("main", "is_logged_in").ok());
}

TEST(DeepJson, ServerRepliesAreUndecodable) {
  test_support::AccountServer server;
  test_support::TestApp app(test_support::memory_keychain(), {.account_server = server.base_url()});
  // 60,000 levels in 120 KB, the shape that used to kill the process.
  server.script("POST", "/accounts/send_code",
                test_support::Reply::text(200, R"({"sent":true,"retry_after":)" + nested(60000) + "}"));
  EXPECT_EQ(error_text(app.call("main", "send_code", Json{{"phone", "13800000000"}})),
            "error decoding response body");
  server.script("POST", "/accounts/salt", test_support::Reply::text(200, nested(60000, R"({"salt":)", "}")));
  EXPECT_EQ(error_text(app.call("main", "unlock", Json{{"email", "a@x.y"}, {"password", "p"}, {"serverUrl", ""}})),
            "error decoding response body");
}

}  // namespace
