/*
 * Checks the rules for SSH connection profiles, how a profile list is updated, the exact on-disk
 * form and limits of the connections file, and the RFC 3339 timestamps stored in it. Each test
 * starts from the valid baseline built by `profile`. In the table tests, one case changes a single
 * field and expects one message, which must come from the first rule that fails. The file tests
 * also check that a load or failed save leaves no stray files or directories behind.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "ssh/config/connections_file.hpp"
#include "ssh/config/profiles.hpp"
#include "support/temp_dir.hpp"

namespace ssh::config {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

using test_support::read_file;
using test_support::write_file;

// A profile that passes every rule: password auth, no key path, no initial remote path and a 15 s
// timeout. Each case below changes only what it names.
SshConnection profile(std::string name = "web") {
  SshConnection c;
  c.id = util::Uuid::v4();
  c.name = std::move(name);
  c.host = "example.org";
  c.port = 22;
  c.username = "deploy";
  c.connect_timeout_ms = 15000;
  return c;
}

TEST(ProfileRules, FirstFailingRuleInOrder) {
  struct Case {
    const char* what;
    void (*change)(SshConnection&);
    const char* error;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"nil id",
       [](SshConnection& c) {
         // The host is made bad as well, so the id error shows the id rule is checked before the
         // host rule.
         c.id = util::Uuid{};
         c.host = " ";
       },
       "无效的连接 ID"},
      {"inner space in host", [](SshConnection& c) { c.host = "a b"; }, "无效的 SSH 主机"},
      {"leading space in host", [](SshConnection& c) { c.host = " a"; }, "无效的 SSH 主机"},
      {"no-break space in host", [](SshConnection& c) { c.host = "a\u00a0b"; }, "无效的 SSH 主机"},
      {"host of 255 bytes", [](SshConnection& c) { c.host = std::string(255, 'h'); }, nullptr},
      {"host of 256 bytes", [](SshConnection& c) { c.host = std::string(256, 'h'); }, "无效的 SSH 主机"},
      {"tab in username", [](SshConnection& c) { c.username = "a\tb"; }, "无效的 SSH 用户名"},
      {"C1 control in username", [](SshConnection& c) { c.username = "a\u0085"; }, "无效的 SSH 用户名"},
      {"username of 129 bytes", [](SshConnection& c) { c.username = std::string(129, 'u'); }, "无效的 SSH 用户名"},
      {"ideographic space name defaults", [](SshConnection& c) { c.name = "\u3000 "; }, nullptr},
      {"default name too long",
       [](SshConnection& c) {
         // Username (128) and host (255) each pass alone, but the name derived as username@host is
         // 128 + 1 + 255 = 384 bytes, and that fails the name rule.
         c.name = "";
         c.username = std::string(128, 'u');
         c.host = std::string(255, 'h');
       },
       "无效的 SSH 连接名称"},
      {"name with trailing space", [](SshConnection& c) { c.name = "web "; }, "无效的 SSH 连接名称"},
      {"port 0", [](SshConnection& c) { c.port = 0; }, "SSH 端口必须在 1 到 65535 之间"},
      {"timeout 999", [](SshConnection& c) { c.connect_timeout_ms = 999; }, "SSH 连接超时必须在 1 到 60 秒之间"},
      {"timeout 1000", [](SshConnection& c) { c.connect_timeout_ms = 1000; }, nullptr},
      {"timeout 60000", [](SshConnection& c) { c.connect_timeout_ms = 60000; }, nullptr},
      {"timeout 60001", [](SshConnection& c) { c.connect_timeout_ms = 60001; }, "SSH 连接超时必须在 1 到 60 秒之间"},
      {"key auth without path", [](SshConnection& c) { c.auth = SshAuth::kPrivateKey; }, "请选择私钥文件"},
      {"password with empty path", [](SshConnection& c) { c.private_key_path = ""; }, "密码认证不能指定私钥路径"},
      {"relative key path",
       [](SshConnection& c) {
         c.auth = SshAuth::kPrivateKey;
         c.private_key_path = "id_ed25519";
       },
       "无效的私钥路径"},
      {"key path of 4097 bytes",
       [](SshConnection& c) {
         c.auth = SshAuth::kPrivateKey;
         // One slash plus 4096 bytes is 4097 bytes, one past the accepted length.
         c.private_key_path = "/" + std::string(4096, 'k');
       },
       "无效的私钥路径"},
      {"absolute key path",
       [](SshConnection& c) {
         c.auth = SshAuth::kPrivateKey;
         c.private_key_path = "/home/me/.ssh/id";
       },
       nullptr},
      {"remote ~", [](SshConnection& c) { c.initial_remote_path = "~"; }, nullptr},
      {"remote ~/src", [](SshConnection& c) { c.initial_remote_path = "~/src"; }, nullptr},
      {"remote /", [](SshConnection& c) { c.initial_remote_path = "/"; }, nullptr},
      {"remote empty", [](SshConnection& c) { c.initial_remote_path = ""; }, "无效的初始远程目录"},
      {"remote ~name", [](SshConnection& c) { c.initial_remote_path = "~root"; }, "无效的初始远程目录"},
      {"remote relative", [](SshConnection& c) { c.initial_remote_path = "srv"; }, "无效的初始远程目录"},
      {"remote line feed", [](SshConnection& c) { c.initial_remote_path = "/a\nb"; }, "无效的初始远程目录"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SshConnection p = profile();
    c.change(p);
    auto ok = validate_connection(p);
    if (c.error) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error(), c.error);
    } else {
      EXPECT_TRUE(ok) << ok.error();
    }
  }
  // `validate_connection` writes the default name into the profile it checks, so a name of only
  // spaces comes back as username@host.
  SshConnection spaces = profile("  ");
  ASSERT_TRUE(validate_connection(spaces));
  EXPECT_EQ(spaces.name, "deploy@example.org");
}

// `upsert_connection` returns the new list and the stored entry. For an existing id, it keeps the
// stored credential flag and ignores the caller's value, unless the auth kind changes.
TEST(ProfileList, CredentialSavedIsNeverTakenFromTheCaller) {
  SshConnection stored = profile();
  stored.credential_saved = true;
  std::vector<SshConnection> list{stored, profile("other")};

  SshConnection same = stored;
  same.credential_saved = false;
  same.name = "renamed";
  auto kept = upsert_connection(list, same);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->second.credential_saved);
  EXPECT_EQ(kept->first[0].name, "renamed");

  SshConnection switched = stored;
  switched.auth = SshAuth::kPrivateKey;
  switched.private_key_path = "/k";
  // Switching from password to key auth makes the saved credential stale, so the flag is cleared.
  auto cleared = upsert_connection(list, switched);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->second.credential_saved);

  SshConnection fresh = profile("new");
  fresh.credential_saved = true;
  // An id not in the list is appended, and its flag always starts false.
  auto added = upsert_connection(list, fresh);
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->second.credential_saved);
  EXPECT_EQ(added->first.back().id, fresh.id);

  // A duplicate gets a fresh id, keeps the name, and drops both the credential flag and the
  // last-used time.
  SshConnection copy = duplicate_connection(stored);
  EXPECT_NE(copy.id, stored.id);
  EXPECT_EQ(copy.name, stored.name);
  EXPECT_FALSE(copy.credential_saved);
  EXPECT_FALSE(copy.last_used_at);
}

TEST(ConnectionsFile, ExactFormAndLimits) {
  TempDir dir;
  const fs::path path = dir.path() / "ssh" / "connections.json";
  // A missing file reads as an empty list and does not create the parent directory.
  EXPECT_TRUE(load_connections(path)->empty());
  EXPECT_FALSE(fs::exists(dir.path() / "ssh"));

  SshConnection p = profile("");
  p.id = *util::Uuid::parse("4F1C2A9E-0000-4000-8000-000000000001");
  // Saved as 08:00 Z: the +02:00 offset is removed. The id is also written in lower case, and the
  // empty name as its default.
  p.last_used_at = parse_rfc3339("2024-05-01T10:00:00.120+02:00");
  ASSERT_TRUE(save_connections(path, {p}));
  EXPECT_EQ(
      read_file(path),
      "{\n  \"version\": 1,\n  \"connections\": [\n    {\n      \"id\": \"4f1c2a9e-0000-4000-8000-000000000001\",\n"
      "      \"name\": \"deploy@example.org\",\n      \"host\": \"example.org\",\n      \"port\": 22,\n"
      "      \"username\": \"deploy\",\n      \"auth\": \"password\",\n      \"private_key_path\": null,\n"
      "      \"credential_saved\": false,\n      \"initial_remote_path\": null,\n"
      "      \"connect_timeout_ms\": 15000,\n      \"last_used_at\": \"2024-05-01T08:00:00.120Z\"\n    }\n  ]\n}");

  struct Case {
    const char* what;
    std::string text;
    std::string error_prefix;
  };
  const std::string good = read_file(path);
  std::string extra_key = good;
  // Inserts an unknown key before "port", which is 6 characters, inside the one profile object.
  extra_key.replace(extra_key.find("\"port\""), 6, "\"x\": 1, \"port\"");
  const Case kCases[] = {
      {"unknown profile key", extra_key, "SSH 连接文件格式无效："},
      {"unknown root key", "{\"version\":1,\"connections\":[],\"x\":0}", "SSH 连接文件格式无效："},
      {"version 2", "{\"version\":2,\"connections\":[]}", "不支持的 SSH 连接文件版本"},
      {"duplicate id",
       "{\"version\":1,\"connections\":[" +
           good.substr(good.find("{\n      \"id\""), good.rfind("    }") + 5 - good.find("{\n      \"id\"")) + "," +
           good.substr(good.find("{\n      \"id\""), good.rfind("    }") + 5 - good.find("{\n      \"id\"")) + "]}",
       "SSH 连接 ID 重复"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto got = parse_connections(c.text);
    ASSERT_FALSE(got);
    // `rfind` at position 0 tests that the error starts with the expected prefix.
    EXPECT_EQ(got.error().rfind(c.error_prefix, 0), 0u) << got.error();
  }

  std::string exact = good;
  // Trailing spaces are still valid JSON, so a file of exactly the limit loads and one byte more
  // is refused.
  exact.resize(kMaxConnectionsFileBytes, ' ');
  write_file(path, exact);
  EXPECT_TRUE(load_connections(path));
  write_file(path, exact + " ");
  EXPECT_EQ(load_connections(path).error(), "SSH 连接文件超过 2 MiB");

  std::vector<SshConnection> many;
  // 200 profiles save; a 201st is refused, and the 200-entry file from the first save stays
  // readable.
  for (int i = 0; i < 200; ++i) many.push_back(profile("p" + std::to_string(i)));
  ASSERT_TRUE(save_connections(path, many));
  many.push_back(profile("one too many"));
  EXPECT_EQ(save_connections(path, many).error(), "SSH 连接数量超过 200 个");
  EXPECT_EQ(load_connections(path)->size(), 200u);
}

TEST(ConnectionsFile, InterruptedWriteLeavesTheOldFile) {
  TempDir dir;
  const fs::path path = dir.path() / "connections.json";
  ASSERT_TRUE(save_connections(path, {profile("old")}));
  const std::string before = read_file(path);

  // A file-size limit makes the kernel stop the write part-way (EFBIG).
  std::vector<SshConnection> bigger;
  for (int i = 0; i < 50; ++i) bigger.push_back(profile("new"));
  // SIGXFSZ is ignored so that going over the size limit makes the write fail with EFBIG instead
  // of ending the process.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // 4096 bytes is more than the small starting file but less than the 50-profile save, so the
  // write stops part-way.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  auto saved = save_connections(path, bigger);
  // The limit and handler are put back before any assertion, so a failing ASSERT cannot leave them
  // in place for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("无法写入 SSH 连接文件：", 0), 0u) << saved.error();
  EXPECT_EQ(read_file(path), before);
  // The only entry left in the directory is the target file, so no partial or temporary file
  // remains.
  for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(entry.path(), path);
}

// Any offset is read, a lower-case 't' is accepted, and output is always in UTC with Z. The
// fraction is written with 3, 6 or 9 digits and dropped when it is zero. Digits past nanoseconds
// are cut off, so .0000000019 becomes .000000001. For example, 12:00:00.5 at -00:30 becomes
// 12:30:00.500Z.
TEST(Timestamps, ReadAnyOffsetWriteZ) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"2024-01-01t00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00.5-00:30", "2024-02-29T12:30:00.500Z"},
      {"2024-03-01T00:00:00.000001Z", "2024-03-01T00:00:00.000001Z"},
      {"2024-03-01T00:00:00.0000000019Z", "2024-03-01T00:00:00.000000001Z"},
      {"2024-03-01T00:00:00.000Z", "2024-03-01T00:00:00Z"},
      // The ends of the four-digit years, reached through an offset.
      {"0000-01-01T00:01:00+00:01", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:58:59.999999999-00:01", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t);
    EXPECT_EQ(format_rfc3339_z(*t), c.out);
  }
  // Refused: 29 February in a non-leap year, a space in place of 'T', hour 24, no offset, an empty
  // fraction, an offset without a colon, and offsets that move the UTC time outside years 0000 to
  // 9999.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:00",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100",
                          // UTC forms in years -1 and 10000, which could not be written back
                          "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace ssh::config
