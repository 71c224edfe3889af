/*
 * Checks the embedded tool manifest and the open_tool_window command through a TestApp backed by
 * an in-memory keychain. The manifest tests read tool_registry::tools::TOOLS and parse_manifest
 * directly. The window tests call the command as the main window, then inspect the fake shell's
 * recorded window specs and its per-label operation lists. A tool's window label is its id
 * prefixed with "tool-". A destroyed-window run event must reach the app before a reopen creates a
 * new window.
 */
#include <gtest/gtest.h>

#include "support/test_app.hpp"
#include "tool_registry/tool_registry.hpp"
#include "tool_registry/tool_windows.hpp"

namespace {

using test_support::Answer;
using test_support::memory_keychain;
using test_support::TestApp;
using Strings = std::vector<std::string>;

// Both order and text are fixed; as the window tests show, the id gives the window label and query
// path, and the name becomes the window title.
TEST(ToolManifest, EmbeddedManifestListsTheSevenToolsInOrder) {
  Strings ids, names;
  for (const auto& tool : tool_registry::tools::TOOLS) {
    ids.push_back(tool.id);
    names.push_back(tool.name);
    EXPECT_TRUE(tool.available) << tool.id;
  }
  EXPECT_EQ(ids, (Strings{"markdown", "api", "database", "network", "json", "developer", "ssh"}));
  EXPECT_EQ(names,
            (Strings{"Markdown", "API 调试", "数据库", "网络抓包", "JSON / YAML", "开发者工具箱", "SSH / SFTP"}));
}

// A full entry parses and keeps available=false as written. Each failing case names a substring
// its error must contain: id and available must be present, available must be a boolean, and a
// top-level object instead of an array is an invalid type.
TEST(ToolManifest, ParsingKeepsThreeKeysAndRefusesMissingOnes) {
  auto ok = tool_registry::parse_manifest(R"([{"id":"a","name":"A","summary":"s","accent":"#fff","available":false}])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_FALSE((*ok)[0].available);

  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"([{"id":"a","name":"A"}])", "missing field `available`"},
      {R"([{"name":"A","available":true}])", "missing field `id`"},
      {R"([{"id":"a","name":"A","available":"yes"}])", "invalid type"},
      {R"({"id":"a"})", "invalid type"},
      {"[", ""},
  };
  // Every case must fail, and its error is matched by substring, so wording around the key phrase
  // may differ.
  for (const auto& c : cases) {
    auto bad = tool_registry::parse_manifest(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << c.text << " → " << bad.error();
  }
}

TEST(ToolWindows, FirstOpenCreatesTheWindowAndPostsItsTranslucency) {
  TestApp t(memory_keychain());
  // On success the command answers null; the window itself is only observed through the shell.
  Answer a = t.call("main", "open_tool_window", {{"toolId", "markdown"}});
  ASSERT_EQ(a.outcome, lib::Outcome::kOk) << a.value;
  EXPECT_TRUE(a.value.is_null());
  auto wanted = t.shell().window_spec("tool-markdown");
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->path, "/?tool=markdown");
  EXPECT_EQ(wanted->title, "Markdown");
  // The four sizes are compared as one tuple, 1200×800 with a 720×520 minimum, so a mismatch
  // prints all four.
  EXPECT_EQ(std::tie(wanted->width, wanted->height, wanted->min_width, wanted->min_height),
            std::make_tuple(1200, 800, 720, 520));
  // Creation is followed by exactly one material request for under-window translucency.
  EXPECT_EQ(t.shell().window_ops("tool-markdown"), (Strings{"create", "material:under-window"}));
}

TEST(ToolWindows, ExistingWindowIsShownUnminimisedThenFocused) {
  TestApp t(memory_keychain());
  ASSERT_EQ(t.call("main", "open_tool_window", {{"toolId", "api"}}).outcome, lib::Outcome::kOk);
  Answer again = t.call("main", "open_tool_window", {{"toolId", "api"}});
  ASSERT_EQ(again.outcome, lib::Outcome::kOk) << again.value;
  // A second open reuses the window, appending show, unminimize and focus in that order after the
  // first two operations.
  EXPECT_EQ(t.shell().window_ops("tool-api"),
            (Strings{"create", "material:under-window", "show", "unminimize", "focus"}));

  // The first failing request ends the command; the rest are not tried.
  t.shell().fail_next_window_op("tool-api", "the window is gone");
  // The forced failure ends the command at show: the failed operation is not recorded and nothing
  // after it runs, so the list stays at five and the shell's text becomes the answer.
  Answer failed = t.call("main", "open_tool_window", {{"toolId", "api"}});
  EXPECT_EQ(failed.outcome, lib::Outcome::kError);
  EXPECT_EQ(failed.value, "the window is gone");
  EXPECT_EQ(t.shell().window_ops("tool-api").size(), 5u);
}

TEST(ToolWindows, RefusesIdsTheManifestDoesNotHoldExactly) {
  TestApp t(memory_keychain());
  // Matching is exact, so wrong case, an empty id, an unknown id, an already-prefixed label and a
  // trailing space all get the same refusal text.
  for (const char* id : {"Markdown", "", "nope", "tool-ssh", "ssh "}) {
    Answer a = t.call("main", "open_tool_window", {{"toolId", id}});
    EXPECT_EQ(a.outcome, lib::Outcome::kError) << id;
    EXPECT_EQ(a.value, "This tool is not available yet") << id;
  }
  // The refused calls created no window under an empty or wrong-case label.
  EXPECT_FALSE(t.shell().has_window("tool-"));
  EXPECT_FALSE(t.shell().has_window("tool-Markdown"));
}

TEST(ToolWindows, ConcurrentOpensMakeOneWindow) {
  TestApp t(memory_keychain());
  constexpr int kCalls = 8;
  std::vector<test_support::PendingCall> calls;
  // All eight calls are started before any is awaited, so they race on the same label.
  for (int i = 0; i < kCalls; ++i) calls.push_back(t.start("main", "open_tool_window", {{"toolId", "ssh"}}));
  for (auto& call : calls) {
    Answer a = call.wait();
    EXPECT_EQ(a.outcome, lib::Outcome::kOk) << a.value;
  }
  auto ops = t.shell().window_ops("tool-ssh");
  // Exactly one create; each of the other seven calls took the existing-window path and ended in
  // focus.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "focus"), kCalls - 1);
}

TEST(ToolWindows, ClosingThenOpeningCreatesANewWindow) {
  TestApp t(memory_keychain());
  ASSERT_EQ(t.call("main", "open_tool_window", {{"toolId", "ssh"}}).outcome, lib::Outcome::kOk);
  // The shell close is followed by the destroyed-window run event. After both, the next open
  // creates again, and the list holds just create and material.
  ASSERT_TRUE(t.shell().close_window("tool-ssh"));
  t.app().on_run_event({app::RunEventKind::kWindowDestroyed, "tool-ssh"});
  ASSERT_EQ(t.call("main", "open_tool_window", {{"toolId", "ssh"}}).outcome, lib::Outcome::kOk);
  EXPECT_EQ(t.shell().window_ops("tool-ssh"), (Strings{"create", "material:under-window"}));
}

TEST(ToolWindows, AnEndedMainLoopAnswersTheClosedChannelText) {
  TestApp t(memory_keychain());
  // Quitting and running the main loop to its end leaves a main queue that drops work, yet the
  // command still answers, with the error text channel closed.
  t.shell().quit();
  t.shell().run_main_loop();
  // The main queue no longer runs anything: the window work is dropped unrun.
  Answer a = t.call("main", "open_tool_window", {{"toolId", "json"}});
  EXPECT_EQ(a.outcome, lib::Outcome::kError);
  EXPECT_EQ(a.value, "channel closed");
}

}  // namespace
