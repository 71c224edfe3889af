/*
 * Tests the system_proxy functions, which find a marker file in a data directory supplied by a
 * resolver callback and answer results or error text. Each case builds its own marker in a
 * temporary directory, so no test depends on another's files. restore and enable are checked side
 * by side: a bad marker gives both the same parse error, and a well-formed one gives the
 * platform's unsupported text. The death test checks that an exception thrown inside an operation
 * leaves every later call refused with the broken-gate text.
 */
#include "system_proxy/system_proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using system_proxy::ProxyRestoreOutcome;

using test_support::read_file;
using test_support::TempDir;

namespace {

// Captures the path by value so the resolver outlives the caller's variable; it never fails, so
// any error comes from directory creation or the marker itself.
system_proxy::DataDirResolver resolver_for(fs::path dir) {
  return [dir] { return util::Result<fs::path>(dir); };
}

const std::string kUnsupported(system_proxy::kUnsupportedText);
// Every marker parse error starts with this prefix, followed by the parser's own message.
const std::string kCorrupt = "系统代理恢复信息已损坏：";

}  // namespace

TEST(SystemProxy, RestoreAndEnableFollowTheMarker) {
  enum class Marker { kNone, kText, kDirectory };
  struct Case {
    const char* name;
    Marker marker;
    std::string text;
    std::string want_restore;  // "not_managed" or the error text
    std::string want_enable;
  };
  // Both columns match in each case, so enable reads and checks the marker before giving the
  // unsupported text. Number ranges are enforced: a byte of 256 in default_connection_settings or
  // an enabled flag of -1 is refused. Unknown keys at either level are accepted.
  const Case kCases[] = {
      {"no marker", Marker::kNone, "", "not_managed", kUnsupported},
      {"empty object", Marker::kText, "{}", kCorrupt + "missing field `previous`",
       kCorrupt + "missing field `previous`"},
      {"no applied server", Marker::kText, R"({"previous":{}})", kCorrupt + "missing field `applied_server`",
       kCorrupt + "missing field `applied_server`"},
      {"previous is null", Marker::kText, R"({"previous":null,"applied_server":"x"})",
       kCorrupt + "invalid type: null, expected struct ProxySnapshot",
       kCorrupt + "invalid type: null, expected struct ProxySnapshot"},
      {"duplicate key", Marker::kText, R"({"previous":{},"applied_server":"a","applied_server":"b"})",
       kCorrupt + "duplicate field `applied_server`", kCorrupt + "duplicate field `applied_server`"},
      {"byte out of range", Marker::kText,
       R"({"previous":{"default_connection_settings":[1,256]},"applied_server":"a"})",
       kCorrupt + "invalid value: integer `256`, expected u8", kCorrupt + "invalid value: integer `256`, expected u8"},
      {"negative flag", Marker::kText, R"({"previous":{"enabled":-1},"applied_server":"a"})",
       kCorrupt + "invalid value: integer `-1`, expected u32", kCorrupt + "invalid value: integer `-1`, expected u32"},
      {"minimal well-formed", Marker::kText, R"({"previous":{},"applied_server":"127.0.0.1:9000"})", kUnsupported,
       kUnsupported},
      {"full well-formed with unknown keys", Marker::kText,
       R"({"previous":{"enabled":1,"server":"proxy:8080","bypass":"<local>","auto_config_url":null,)"
       R"("auto_detect":0,"default_connection_settings":[70,0,255],"saved_legacy_settings":[],"x":1},)"
       R"("applied_server":"127.0.0.1:9000","written_by":"other"})",
       kUnsupported, kUnsupported},
      {"directory in its place", Marker::kDirectory, "", "无法读取系统代理恢复信息：Is a directory",
       "无法读取系统代理恢复信息：Is a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    // Two missing levels: in the "no marker" case nothing creates data_dir beforehand, so the
    // check after restore shows that restore creates it, parents included.
    const fs::path data_dir = scratch.path() / "nested" / "data";
    const fs::path marker = data_dir / system_proxy::kMarkerFileName;
    if (c.marker != Marker::kNone) fs::create_directories(data_dir);
    if (c.marker == Marker::kText) std::ofstream(marker, std::ios::binary) << c.text;
    if (c.marker == Marker::kDirectory) fs::create_directory(marker);
    const auto resolver = resolver_for(data_dir);

    auto restored = system_proxy::restore(resolver);
    // One expected string covers both outcomes: the outcome word on success, the error text
    // otherwise.
    EXPECT_EQ(restored ? std::string(system_proxy::to_string(*restored)) : restored.error(), c.want_restore);
    EXPECT_TRUE(fs::is_directory(data_dir));

    auto enabled = system_proxy::enable(resolver, 9000);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), c.want_enable);

    // This build never writes nor removes the marker.
    switch (c.marker) {
      case Marker::kNone:
        EXPECT_FALSE(fs::exists(marker));
        break;
      case Marker::kText:
        EXPECT_EQ(read_file(marker), c.text);
        break;
      case Marker::kDirectory:
        EXPECT_TRUE(fs::is_directory(marker));
        break;
    }
  }
}

TEST(SystemProxy, MarkerThatIsNotJsonIsReportedAsCorrupt) {
  TempDir scratch;
  std::ofstream(scratch.path() / system_proxy::kMarkerFileName) << "not json";
  auto restored = system_proxy::restore(resolver_for(scratch.path()));
  ASSERT_FALSE(restored);
  // rfind at position 0 checks only for the prefix; the parser's exact message is left free, but
  // something must follow it.
  EXPECT_EQ(restored.error().rfind(kCorrupt, 0), 0u) << restored.error();
  EXPECT_GT(restored.error().size(), kCorrupt.size());
}

TEST(SystemProxy, DataDirectoryFailuresAreAnswered) {
  TempDir scratch;
  const fs::path file = scratch.path() / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    system_proxy::DataDirResolver resolver;
    std::string want;
  };
  // In the second case the data directory would sit under a regular file, so creating it fails
  // with "Not a directory"; the message names the full path it tried.
  const Case kCases[] = {
      {"resolver fails", [] { return util::Result<fs::path>(util::err("no data directory")); }, "no data directory"},
      {"directory cannot be created", resolver_for(file / "data"),
       "failed to create directory " + (file / "data").string() + ": Not a directory"},
  };
  // marker_path, restore and enable all pass the resolver's or creator's error through unchanged.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto path = system_proxy::marker_path(c.resolver);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), c.want);
    auto restored = system_proxy::restore(c.resolver);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.want);
    auto enabled = system_proxy::enable(c.resolver, 1);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), c.want);
  }
}

TEST(SystemProxy, MarkerPathCreatesMissingParents) {
  TempDir scratch;
  const fs::path data_dir = scratch.path() / "a" / "b";
  auto path = system_proxy::marker_path(resolver_for(data_dir));
  ASSERT_TRUE(path) << path.error();
  // The marker's name is fixed; the resolver chooses only the directory it goes in.
  EXPECT_EQ(*path, data_dir / "network-capture-proxy.json");
  EXPECT_TRUE(fs::is_directory(data_dir));
}

TEST(SystemProxy, IsActiveAlwaysAnswersThePlatformText) {
  // Both ends of the port range are included, and for every port the answer is the same error.
  for (std::uint16_t port : {0, 1, 8080, 65535}) {
    SCOPED_TRACE(port);
    auto active = system_proxy::is_active(port);
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error(), kUnsupported);
  }
}

TEST(SystemProxy, OutcomeWords) {
  EXPECT_EQ(system_proxy::to_string(ProxyRestoreOutcome::kRestored), "restored");
  EXPECT_EQ(system_proxy::to_string(ProxyRestoreOutcome::kChangedExternally), "changed_externally");
  EXPECT_EQ(system_proxy::to_string(ProxyRestoreOutcome::kNotManaged), "not_managed");
}

// The gate stays broken for the rest of the process, so the fault runs in a child.
TEST(SystemProxyDeathTest, FailureWhileHoldingTheGateRefusesEveryLaterOperation) {
  // The threadsafe style runs the child as a fresh run of the test binary, so the gate it breaks
  // is its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir scratch;
        system_proxy::DataDirResolver throwing = []() -> util::Result<fs::path> {
          // Throwing inside restore breaks the gate; the catch lets the child go on to show that
          // every later call, even with a working resolver, is refused.
          throw std::runtime_error("resolver blew up");
        };
        try {
          (void)system_proxy::restore(throwing);
        } catch (const std::runtime_error&) {
        }
        const std::string broken(system_proxy::kGateBrokenText);
        auto good = resolver_for(scratch.path());
        auto restored = system_proxy::restore(good);
        auto enabled = system_proxy::enable(good, 9000);
        auto active = system_proxy::is_active(9000);
        bool all_refused = !restored && restored.error() == broken && !enabled && enabled.error() == broken &&
                           !active && active.error() == broken;
        std::exit(all_refused ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
