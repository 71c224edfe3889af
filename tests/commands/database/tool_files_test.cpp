// The Database tool's four files and its passwords, through the commands.
#include "commands/database/tool_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_app.hpp"
#include "util/random.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Reads the whole file in binary mode, so the byte-for-byte comparisons below see line endings and
// UTF-8 exactly as written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The answer's value when it succeeded, else "error: " and its text.
std::string outcome(const test_support::Answer& a) {
  // A successful string answer is dumped with its quotes, which is why a read password is expected
  // as "\"密码 2\"", while an error's string text is used bare.
  if (a.ok()) return a.value.is_null() ? "null" : util::dump_compact(a.value);
  return "error: " + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
}

// Builds arrays of exactly n equal items, so each count limit can be probed at its bound and one
// past it.
Json repeated(std::size_t n, const Json& item) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(item);
  return out;
}

// Each "表" is three UTF-8 bytes, so the helper separates byte limits from character limits:
// chinese(341) is 1023 bytes, chinese(400) is 400 characters but 1200 bytes.
std::string chinese(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "表";
  return s;
}

// Each test builds its own app, and the tests expect the database folder not to exist at the
// start.
class DatabaseFiles : public testing::Test {
 protected:
  // Sends the value as the command's only argument under `key` and answers the outcome text, so
  // each check is a single string comparison.
  std::string save(const std::string& command, const std::string& key, Json value) {
    return outcome(app_.call("tool-database", command, Json{{key, std::move(value)}}));
  }
  // Wraps one entry in a payload that has a connections array but no version key; the accepted
  // cases show that the version key may be left out.
  std::string save_connection(Json entry) {
    return save("save_database_connections", "payload", Json{{"connections", Json::array({std::move(entry)})}});
  }
  fs::path folder() const { return app_.data_dir() / "database"; }

  // Declared before app_ so it is constructed first; app_ is built from it, and the tests keep
  // this handle to read stored items and inject failures.
  std::shared_ptr<platform::MemoryKeychain> keychain_ = test_support::memory_keychain();
  test_support::TestApp app_{keychain_};
};

TEST_F(DatabaseFiles, SavedInSortedPrettyFormAndLoadedBack) {
  // A refused save creates nothing, not even the folder.
  EXPECT_EQ(save("save_database_tabs", "tabs", Json::object()), "error: 数据库标签格式无效");
  // The refused save is checked before any load, because loading creates the folder.
  EXPECT_FALSE(fs::exists(folder()));
  // A file that does not exist loads as null rather than as an error.
  for (const char* load :
       {"load_database_connections", "load_database_tabs", "load_database_hidden", "load_database_history"}) {
    EXPECT_EQ(outcome(app_.call("tool-database", load)), "null") << load;
  }
  EXPECT_TRUE(fs::is_directory(folder()));

  const Json payload = Json::parse(R"({"version":2,"connections":[{"name":"本地","id":"c1","color":"blue",)"
                                   R"("ssl":{"enabled":true,"ca_path":"/ca.pem"},"connect_timeout_ms":1000}]})");
  EXPECT_EQ(save("save_database_connections", "payload", payload), "null");
  // The stored form has sorted keys, two-space indentation, no trailing newline, and non-ASCII
  // text kept as raw UTF-8.
  EXPECT_EQ(read_file(folder() / "connections.json"),
            "{\n  \"connections\": [\n    {\n      \"color\": \"blue\",\n      \"connect_timeout_ms\": 1000,\n"
            "      \"id\": \"c1\",\n      \"name\": \"本地\",\n      \"ssl\": {\n        \"ca_path\": \"/ca.pem\",\n"
            "        \"enabled\": true\n      }\n    }\n  ],\n  \"version\": 2\n}");
  // Both sides go through util::sorted, so the comparison does not depend on key order.
  EXPECT_EQ(util::sorted(app_.call("tool-database", "load_database_connections").value), util::sorted(payload));

  struct Case {
    const char* save;
    const char* key;
    const char* load;
    const char* file;
    Json value;
  };
  const Case kCases[] = {
      {"save_database_tabs", "tabs", "load_database_tabs", "tabs.json", Json::parse(R"([{"sql":"select 1","b":1}])")},
      {"save_database_hidden", "hidden", "load_database_hidden", "hidden.json",
       Json::parse(R"({"c1":{"app":["t1","t2"]}})")},
      {"save_database_history", "history", "load_database_history", "history.json", Json::array()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(save(c.save, c.key, c.value), "null");
    // The expected bytes come from the same sorted two-space dump, so the three files follow the
    // same layout as connections.json.
    EXPECT_EQ(read_file(folder() / c.file), util::sorted(c.value).dump(2));
    EXPECT_EQ(util::sorted(app_.call("tool-database", c.load).value), util::sorted(c.value));
  }
  // Each save replaced its file in one step: no temporary file is left behind.
  std::vector<std::string> names;
  // Any file left over from writing would show up here as a fifth name.
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connections.json", "hidden.json", "history.json", "tabs.json"}));

  // A damaged file is reported with its own text and left alone for the next save.
  { std::ofstream(folder() / "hidden.json", std::ios::trunc) << "{\"c1\":"; }
  // rfind with position 0 tests for a prefix; the rest of the message is the parser's text, which
  // is not pinned down.
  EXPECT_EQ(outcome(app_.call("tool-database", "load_database_hidden")).rfind("error: 数据库隐藏表清单文件已损坏：", 0),
            0u);
  // The damaged bytes are still there after the failed load.
  EXPECT_EQ(read_file(folder() / "hidden.json"), "{\"c1\":");
}

TEST_F(DatabaseFiles, ConnectionEntryChecks) {
  const std::string kTimeout = "error: 数据库连接的 connect_timeout_ms 必须是 1000–120000 之间的整数";
  const std::string kColor = "error: 数据库连接的 color 不是已知的颜色标签";
  struct Case {
    const char* entry;
    std::string want;
  };
  // Only JSON integers pass: 2000.0 is refused even though it is whole, and so are "2000" and
  // null; the range 1000–120000 includes both ends. Color matching is case-sensitive. A null or
  // empty ssl is accepted, while each ssl field has its own type. An entry that is not an object
  // is saved without any check.
  const std::vector<Case> kCases = {
      {R"({"connect_timeout_ms":1000})", "null"},
      {R"({"connect_timeout_ms":120000})", "null"},
      {R"({"connect_timeout_ms":999})", kTimeout},
      {R"({"connect_timeout_ms":120001})", kTimeout},
      {R"({"connect_timeout_ms":1500.5})", kTimeout},
      {R"({"connect_timeout_ms":2000.0})", kTimeout},
      {R"({"connect_timeout_ms":-5})", kTimeout},
      {R"({"connect_timeout_ms":null})", kTimeout},
      {R"({"connect_timeout_ms":"2000"})", kTimeout},
      {R"({"color":"pink"})", "null"},
      {R"({"color":"teal"})", kColor},
      {R"({"color":"Red"})", kColor},
      {R"({"color":null})", kColor},
      {R"({"ssl":null})", "null"},
      {R"({"ssl":{}})", "null"},
      {R"({"ssl":true})", "error: 数据库连接的 ssl 必须是对象"},
      {R"({"ssl":{"enabled":"yes"}})", "error: 数据库连接的 ssl.enabled 必须是布尔值"},
      {R"({"ssl":{"reject_unauthorized":null}})", "error: 数据库连接的 ssl.reject_unauthorized 必须是布尔值"},
      {R"({"ssl":{"cert_path":7}})", "error: 数据库连接的 ssl.cert_path 必须是字符串"},
      // Checked in the order timeout, color, ssl whatever order the keys came in.
      {R"({"ssl":true,"color":"teal","connect_timeout_ms":1})", kTimeout},
      {R"("not an object")", "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(save_connection(Json::parse(c.entry)), c.want);
  }
  struct PathCase {
    std::string path;
    bool ok;
  };
  // key_path is limited by bytes: 1024 'a' and 1023 bytes of "表" pass, but 400 "表" fail at 1200
  // bytes, although they are far below 1024 characters.
  for (const auto& c : std::vector<PathCase>{{std::string(1024, 'a'), true},
                                             {std::string(1025, 'a'), false},
                                             {chinese(341), true},
                                             {chinese(400), false}}) {
    EXPECT_EQ(save_connection(Json{{"ssl", {{"key_path", c.path}}}}),
              c.ok ? "null" : "error: 数据库连接的 ssl.key_path 超过 1024 个字符")
        << c.path.size() << " bytes";
  }

  // The payload must be an object holding a connections array; a version alone, or connections
  // given as an object, is refused.
  EXPECT_EQ(save("save_database_connections", "payload", Json::array()), "error: 数据库连接文件格式无效");
  EXPECT_EQ(save("save_database_connections", "payload", Json{{"version", 1}}), "error: 数据库连接文件格式无效");
  EXPECT_EQ(save("save_database_connections", "payload", Json{{"connections", Json::object()}}),
            "error: 数据库连接文件格式无效");
  // 200 entries pass even though all share the id "x", so ids are not checked for duplicates; the
  // limit counts entries.
  EXPECT_EQ(save("save_database_connections", "payload", Json{{"connections", repeated(200, Json{{"id", "x"}})}}),
            "null");
  EXPECT_EQ(save("save_database_connections", "payload", Json{{"connections", repeated(201, Json{{"id", "x"}})}}),
            "error: 数据库连接超过 200 个，无法保存");
  // With no payload argument at all the call still fails; only the error prefix is fixed.
  EXPECT_EQ(outcome(app_.call("tool-database", "save_database_connections", Json::object())).rfind("error: ", 0), 0u);
}

TEST_F(DatabaseFiles, ListLimitsAndHiddenTables) {
  // The items inside tabs and history are not checked here: plain numbers and empty objects count
  // toward the 1000 and 500 limits.
  EXPECT_EQ(save("save_database_tabs", "tabs", repeated(1000, 1)), "null");
  EXPECT_EQ(save("save_database_tabs", "tabs", repeated(1001, 1)), "error: 数据库标签超过 1000 条，无法保存");
  EXPECT_EQ(save("save_database_history", "history", repeated(500, Json::object())), "null");
  EXPECT_EQ(save("save_database_history", "history", repeated(501, Json::object())),
            "error: 数据库查询历史超过 500 条，无法保存");
  EXPECT_EQ(save("save_database_history", "history", "x"), "error: 数据库查询历史格式无效");

  const std::string kShape = "error: 数据库隐藏表清单格式无效";
  const std::string kLong = "error: 数据库隐藏表清单里的表名超过 256 个字符，无法保存";
  struct Case {
    Json hidden;
    std::string want;
  };
  // Four connections with 250 names each make exactly 1000 names; one more name under a fifth
  // connection is refused, so the limit counts table names across all connections.
  Json spread = Json::object();
  for (int i = 0; i < 4; ++i) spread["c" + std::to_string(i)] = Json{{"db", repeated(250, "t")}};
  Json over = spread;
  over["c4"] = Json{{"db", Json::array({"t"})}};
  // Hidden-table names are limited by characters: 256 "表" (768 bytes) pass, and 257 fail.
  const std::vector<Case> kCases = {
      {Json::parse(R"({"c1":{"db":["a","b"]}})"), "null"},
      {Json::parse(R"({"c1":["a"]})"), kShape},
      {Json::parse(R"({"c1":{"db":"a"}})"), kShape},
      {Json::parse(R"({"c1":{"db":[1]}})"), kShape},
      {Json::array(), kShape},
      {Json{{"c1", {{"db", Json::array({chinese(256)})}}}}, "null"},
      {Json{{"c1", {{"db", Json::array({chinese(257)})}}}}, kLong},
      // Walked in key order: the shape problem under "a" comes before the long name.
      {Json{{"b", {{"db", Json::array({chinese(257)})}}}, {"a", 5}}, kShape},
      {spread, "null"},
      {over, "error: 数据库隐藏表清单超过 1000 条，无法保存"},
  };
  for (const auto& c : kCases) {
    // The dump is cut to 80 bytes because `spread` and `over` would otherwise flood the trace.
    SCOPED_TRACE(c.hidden.dump().substr(0, 80));
    EXPECT_EQ(save("save_database_hidden", "hidden", c.hidden), c.want);
  }
}

TEST_F(DatabaseFiles, SizeLimitKeepsTheOldFile) {
  // Within every count limit, but the stored form passes 5 MiB.
  const Json big = repeated(10, std::string(kMaxDatabaseFileBytes / 10, 'x'));
  // Used as a map key, this string makes a hidden list with one connection and one name that only
  // the size check can refuse.
  const std::string huge_key(kMaxDatabaseFileBytes, 'k');
  struct Case {
    const char* save;
    const char* load;
    const char* key;
    Json kept, refused;
    const char* too_large;
  };
  // In the connections case an extra top-level key carries the bulk, so unknown keys count toward
  // the stored size.
  const Case kCases[] = {
      {"save_database_tabs", "load_database_tabs", "tabs", Json::array({"kept"}), big,
       "error: 数据库标签超过 5 MiB，无法保存"},
      {"save_database_history", "load_database_history", "history", Json::array({"kept"}), big,
       "error: 数据库查询历史超过 5 MiB，无法保存"},
      {"save_database_hidden", "load_database_hidden", "hidden", Json{{"c", {{"d", Json::array({"t"})}}}},
       Json{{huge_key, {{"d", Json::array({"t"})}}}}, "error: 数据库隐藏表清单超过 5 MiB，无法保存"},
      {"save_database_connections", "load_database_connections", "payload", Json{{"connections", Json::array()}},
       Json{{"connections", Json::array()}, {"x", big}}, "error: 数据库连接文件超过 5 MiB，无法保存"},
  };
  // Each case first stores a small value, then checks that the refused save leaves it loadable, so
  // a size refusal never replaces the old file.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.save);
    ASSERT_EQ(save(c.save, c.key, c.kept), "null");
    EXPECT_EQ(save(c.save, c.key, c.refused), c.too_large);
    EXPECT_EQ(app_.call("tool-database", c.load).value, c.kept);
  }
  // Exactly at the limit is still accepted: a string of n bytes is stored as n + 2.
  EXPECT_EQ(save("save_database_history", "history", Json::array({std::string(kMaxDatabaseFileBytes - 8, 'y')})),
            "null");
  // Worked size: ["s"] dumped with indent 2 is "[", newline, two spaces, n+2 quoted bytes,
  // newline, "]", which is n+8 bytes; n = limit−8 therefore lands exactly on the limit.
  EXPECT_EQ(fs::file_size(folder() / "history.json"), kMaxDatabaseFileBytes);
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "history.json").c_str(), &st), 0);
  // Only the owner may read or write the stored file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DatabaseFiles, PasswordsInTheKeychainLayer) {
  auto call = [&](const char* command, Json args) { return outcome(app_.call("tool-database", command, args)); };
  // Reading or deleting a password that was never stored answers null rather than an error.
  EXPECT_EQ(call("get_database_password", {{"connectionId", "c-1"}}), "null");
  EXPECT_EQ(call("delete_database_password", {{"connectionId", "c-1"}}), "null");
  // An empty password is stored as a real item, so a later read answers "" and not null.
  EXPECT_EQ(call("set_database_password", {{"connectionId", "c-1"}, {"password", ""}}), "null");
  EXPECT_EQ(keychain_->read("com.kavovelto.database", "c-1").value(), std::optional<std::string>(""));
  EXPECT_EQ(call("get_database_password", {{"connectionId", "c-1"}}), "\"\"");
  EXPECT_EQ(call("set_database_password", {{"connectionId", "c-1"}, {"password", "密码 2"}}), "null");
  EXPECT_EQ(call("get_database_password", {{"connectionId", "c-1"}}), "\"密码 2\"");
  EXPECT_EQ(call("delete_database_password", {{"connectionId", "c-1"}}), "null");
  // The delete removed the only item, so nothing is left in the keychain.
  EXPECT_EQ(keychain_->item_count(), 0u);

  // An empty id, an id with a space, a 201-byte id and a non-ASCII id are all refused by every
  // command; 200 bytes is the longest id accepted.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string(201, 'k'), std::string("é")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("set_database_password", {{"connectionId", bad}, {"password", "p"}}), "error: 无效的凭据标识");
    EXPECT_EQ(call("get_database_password", {{"connectionId", bad}}), "error: 无效的凭据标识");
    EXPECT_EQ(call("delete_database_password", {{"connectionId", bad}}), "error: 无效的凭据标识");
  }
  EXPECT_EQ(call("get_database_password", {{"connectionId", std::string(200, 'k')}}), "null");

  // With no operation given the failure applies to reads too; each message prefix names the
  // operation that failed, and the rest of the text is not fixed.
  keychain_->set_failure(platform::KeychainError::Kind::Unavailable);
  EXPECT_EQ(call("get_database_password", {{"connectionId", "c-1"}}).rfind("error: 无法访问系统凭据存储：", 0), 0u);
  keychain_->set_failure(platform::KeychainError::Kind::Denied, platform::MemoryKeychain::Op::Write);
  EXPECT_EQ(call("set_database_password", {{"connectionId", "c-1"}, {"password", "p"}})
                .rfind("error: 无法保存受保护凭据：", 0),
            0u);
  keychain_->set_failure(platform::KeychainError::Kind::Other, platform::MemoryKeychain::Op::Remove);
  EXPECT_EQ(call("delete_database_password", {{"connectionId", "c-1"}}).rfind("error: 无法删除受保护凭据：", 0), 0u);
}

TEST(DatabasePasswords, RoundTripInTheSecretService) {
  // Setting the variable to exactly "1" skips the test where no secret service is reachable.
  if (const char* skip = std::getenv("KAVO_SKIP_KEYRING"); skip && std::string(skip) == "1") GTEST_SKIP();
  test_support::TestApp app(test_support::secret_service_keychain());
  // A random id keeps runs from reading each other's items or items left over from an earlier run.
  const std::string id = "conn:" + util::random_hex128();
  auto call = [&](const char* command, Json args) { return outcome(app.call("tool-database", command, args)); };
  // ASSERT stops the test at once if the keyring cannot be reached, rather than piling up failures
  // below.
  ASSERT_EQ(call("get_database_password", {{"connectionId", id}}), "null")
      << "(run the tests through scripts/test.sh, which provides a keyring)";
  EXPECT_EQ(call("set_database_password", {{"connectionId", id}, {"password", "一"}}), "null");
  // Overwriting with an empty password must still leave an item, which the next read shows as "".
  EXPECT_EQ(call("set_database_password", {{"connectionId", id}, {"password", ""}}), "null");
  EXPECT_EQ(call("get_database_password", {{"connectionId", id}}), "\"\"");
  EXPECT_EQ(call("delete_database_password", {{"connectionId", id}}), "null");
  EXPECT_EQ(call("get_database_password", {{"connectionId", id}}), "null");
  // A second delete of an item that is already gone still succeeds, as it does in the memory
  // keychain.
  EXPECT_EQ(call("delete_database_password", {{"connectionId", id}}), "null");
}

}  // namespace
}  // namespace commands
