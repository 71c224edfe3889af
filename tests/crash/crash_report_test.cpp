/*
 * Tests the crash report kept as crash-report.json in a given folder. write_report stores one
 * compact JSON object, pending_crash_report reads it back or answers null, and clear_crash_report
 * deletes it. install_panic_hook makes panic write a report before the process aborts. A report
 * already on disk is kept when it counts as pending, so a later panic cannot hide an earlier one.
 */
#include "crash/crash_report.hpp"

#include <gtest/gtest.h>

#include "crash/panic.hpp"
#include "support/temp_dir.hpp"

namespace {

using util::Json;
namespace fs = std::filesystem;

TEST(CrashReport, WritesOneReportWithSortedKeys) {
  test_support::TempDir dir;
  crash::write_report(dir.path(), "boom", "src/x.cpp:12");
  auto text = test_support::read_file(dir.path() / "crash-report.json");
  auto report = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  // The report holds exactly these six keys and no others.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "at", "kind", "location", "platform", "reason"}));
  EXPECT_EQ(report["kind"], "native_panic");
  EXPECT_EQ(report["reason"], "boom");
  EXPECT_EQ(report["location"], "src/x.cpp:12");
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["app_version"], "0.4.5");
  // The at timestamp ends with +00:00, so it is written as UTC with an explicit offset.
  EXPECT_TRUE(report["at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(text.back(), '}') << "compact, no trailing line feed";
  auto pending = crash::pending_crash_report(dir.path());
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, report);
}

// What is on disk before a panic → whether it is pending, whether the panic replaces it.
TEST(CrashReport, ActionableReportsSurviveLaterPanics) {
  struct Case {
    const char* existing;
    bool pending;
    bool replaced;
  };
  // As the cases show, a report is pending when its kind is native_panic or crash and its location
  // is a non-empty string. Anything else, non-objects included, is overwritten by the next panic.
  const Case kCases[] = {
      {R"({"kind":"native_panic","reason":"first","location":"a:1"})", true, false},
      {R"({"kind":"crash","location":"main.cpp:3"})", true, false},
      {R"({"kind":"crash"})", false, true},
      {R"({"kind":"crash","location":""})", false, true},
      {R"({"kind":"crash","location":7})", false, true},
      {R"({"kind":"other","location":"x:1"})", false, true},
      {R"([1,2])", false, true},
      {R"({"kind":5})", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.existing);
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "crash-report.json", c.existing);
    auto pending = crash::pending_crash_report(dir.path());
    ASSERT_TRUE(pending.ok());
    // pending is true exactly when a non-null report came back.
    EXPECT_EQ(!pending->is_null(), c.pending);
    crash::write_report(dir.path(), "second", "b:2");
    auto after = test_support::read_file(dir.path() / "crash-report.json");
    EXPECT_EQ(after != c.existing, c.replaced);
  }
}

TEST(CrashReport, CorruptFilesAndClearing) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "crash-report.json", "not json");
  auto pending = crash::pending_crash_report(dir.path());
  ASSERT_FALSE(pending.ok());
  // A file that does not parse makes pending_crash_report fail with the parser's message, yet
  // write_report still writes a fresh report over it.
  EXPECT_NE(pending.error().find("parse error"), std::string::npos) << pending.error();
  // An empty reason is stored as kDefaultReason.
  crash::write_report(dir.path(), "", "c:3");
  auto report = Json::parse(test_support::read_file(dir.path() / "crash-report.json"));
  EXPECT_EQ(report["reason"], std::string(crash::kDefaultReason));

  EXPECT_TRUE(crash::clear_crash_report(dir.path()).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "crash-report.json"));
  EXPECT_TRUE(crash::clear_crash_report(dir.path()).ok()) << "clearing nothing succeeds";
  auto none = crash::pending_crash_report(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
}

TEST(CrashReportDeathTest, APanicWritesTheReportBeforeAborting) {
  test_support::TempDir dir;
  // EXPECT_DEATH runs the block in a child process, so the hook is installed only there, while the
  // report it writes in dir remains for the parent to read. The pattern requires the panic call's
  // file and line, then the reason on the next line.
  EXPECT_DEATH(
      {
        crash::install_panic_hook(dir.path());
        crash::panic("the invariant broke");
      },
      "panicked at .*crash_report_test.cpp:[0-9]+:\nthe invariant broke");
  auto report = Json::parse(test_support::read_file(dir.path() / "crash-report.json"));
  EXPECT_EQ(report["reason"], "the invariant broke");
  EXPECT_TRUE(report["location"].get<std::string>().find("crash_report_test.cpp:") != std::string::npos);
}

}  // namespace
