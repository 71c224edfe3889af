/*
 * These tests call set_window_appearance through a TestApp with an in-memory keychain, then check
 * the window operations that the shell records. Each known id is expected to set a theme, clear
 * the material and apply one new material. Unknown ids are expected to fail with "Unknown
 * appearance" and record nothing. When a window operation fails, its text becomes the error
 * answer. window_glass_mode is expected to answer "none".
 */
#include "window_appearance/window_appearance.hpp"

#include <gtest/gtest.h>

#include "support/test_app.hpp"

namespace {

using test_support::Answer;
using test_support::memory_keychain;
using test_support::TestApp;
using Strings = std::vector<std::string>;

// Only "clear" maps to hud:active. Each expected log is the theme, then "clear", then "material:"
// plus the material; for example, snow gives theme:light, clear, material:under-window.
TEST(WindowAppearance, EachIdSetsItsThemeThenReplacesTheMaterial) {
  struct Case {
    const char* id;
    const char* theme;
    const char* material;
  } cases[] = {
      {"snow", "theme:light", "under-window"},     {"ocean", "theme:dark", "under-window"},
      {"coral", "theme:light", "under-window"},    {"clear", "theme:light", "hud:active"},
      {"forest", "theme:dark", "under-window"},    {"silver", "theme:light", "under-window"},
      {"graphite", "theme:dark", "under-window"},  {"seaglass", "theme:light", "under-window"},
      {"vermilion", "theme:dark", "under-window"}, {"landscape", "theme:dark", "under-window"},
  };
  TestApp t(memory_keychain());
  for (const auto& c : cases) {
    // One TestApp serves every case, so each case compares only the three operations its own call
    // adds.
    t.shell().open_window("tool-json");  // a fresh window: empty log
    Answer a = t.call("tool-json", "set_window_appearance", {{"theme", c.id}});
    ASSERT_EQ(a.outcome, lib::Outcome::kOk) << c.id << ": " << a.value;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(t.shell().window_ops("tool-json"), (Strings{c.theme, "clear", std::string("material:") + c.material}))
        << c.id;
  }
}

TEST(WindowAppearance, RepeatedCallsLeaveExactlyOneMaterial) {
  TestApp t(memory_keychain());
  ASSERT_EQ(t.call("main", "set_window_appearance", {{"theme", "clear"}}).outcome, lib::Outcome::kOk);
  ASSERT_EQ(t.call("main", "set_window_appearance", {{"theme", "graphite"}}).outcome, lib::Outcome::kOk);
  // The hud:active material set by "clear" is replaced, not stacked, and repeating graphite still
  // leaves exactly one material.
  EXPECT_EQ(t.shell().window_materials("main"), Strings{"under-window"});
  ASSERT_EQ(t.call("main", "set_window_appearance", {{"theme", "graphite"}}).outcome, lib::Outcome::kOk);
  EXPECT_EQ(t.shell().window_materials("main"), Strings{"under-window"});
}

TEST(WindowAppearance, UnknownIdsChangeNothing) {
  TestApp t(memory_keychain());
  auto before = t.shell().window_ops("main");  // the start-up translucency
  // Ids must match exactly, so a different case, a trailing space, an empty id or a bare theme
  // name all fail.
  for (const char* id : {"Silver", "", "SNOW", "dark", "silver "}) {
    Answer a = t.call("main", "set_window_appearance", {{"theme", id}});
    EXPECT_EQ(a.outcome, lib::Outcome::kError) << id;
    EXPECT_EQ(a.value, "Unknown appearance") << id;
  }
  EXPECT_EQ(t.shell().window_ops("main"), before);
}

TEST(WindowAppearance, AFailedThemeRequestAnswersItsTextAndKeepsTheMaterial) {
  TestApp t(memory_keychain());
  ASSERT_EQ(t.call("main", "set_window_appearance", {{"theme", "clear"}}).outcome, lib::Outcome::kOk);
  // The theme is the first operation, so failing it stops the call before the material is cleared,
  // and hud:active stays.
  t.shell().fail_next_window_op("main", "theme refused");
  Answer a = t.call("main", "set_window_appearance", {{"theme", "ocean"}});
  EXPECT_EQ(a.outcome, lib::Outcome::kError);
  EXPECT_EQ(a.value, "theme refused");
  EXPECT_EQ(t.shell().window_materials("main"), Strings{"hud:active"});
}

TEST(WindowAppearance, GlassModeIsNoneOnThisPlatform) {
  TestApp t(memory_keychain());
  Answer a = t.call("main", "window_glass_mode");
  EXPECT_EQ(a.outcome, lib::Outcome::kOk);
  EXPECT_EQ(a.value, "none");
}

}  // namespace
