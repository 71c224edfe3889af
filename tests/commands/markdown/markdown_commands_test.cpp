// The Markdown commands as the window calls them: through the dispatcher of a whole
// application, with the scope its set-up hook grants.

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/test_app.hpp"

namespace markdown_test {
namespace {

using util::Json;
namespace fs = std::filesystem;

// Runs the Markdown commands through the full application's dispatcher, with the file scope its
// start-up grants.
TEST(MarkdownCommands, ThroughTheDispatcherWithTheStartScope) {
  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-markdown"}});
  const fs::path data = app.data_dir();
  auto& scope = app.shell().fs_scope();
  // The scope admits paths in the drafts folder but not the database, the key file, or another
  // tool's workspace, even though all of them share the same data folder.
  EXPECT_TRUE(scope.is_allowed(data / "markdown-drafts/x.md"));
  for (const char* f : {"kavo-velto.db", "network-capture-ca.key", "api-client/workspace.json"}) {
    EXPECT_FALSE(scope.is_allowed(data / f)) << f;
  }

  // A draft kept by an older version in the record store moves out on the first listing.
  {
    auto store = app.state().store.lock();
    ASSERT_TRUE(store);
    // Uses a 32-character id, so the legacy record is a valid draft id and can move into the
    // drafts folder.
    ASSERT_TRUE((*store)->upsert_record("markdown", std::string(32, 'a'), R"({"title":"Old","body":"old"})",
                                        "2026-01-01T00:00:00+00:00", true, false));
  }
  auto saved = app.call("tool-markdown", "save_markdown_draft", Json{{"title", "T"}, {"body", "b"}});
  ASSERT_TRUE(saved.ok()) << saved.value;
  auto listed = app.call("tool-markdown", "list_markdown_drafts");
  ASSERT_TRUE(listed.ok()) << listed.value;
  // The listing returns the new draft and the migrated one, and afterwards the store holds no
  // "markdown" records.
  EXPECT_EQ(listed.value.size(), 2u) << listed.value;
  {
    auto store = app.state().store.lock();
    EXPECT_TRUE((*store)->list_records("markdown")->empty());
  }

  auto refused = app.call("tool-markdown", "markdown_write_file",
                          Json{{"path", (data / "markdown-drafts/x.md").string()}, {"body", "x"}});
  // Leaving out the required "overwrite" key is rejected by the argument check itself, with the
  // dispatcher's message.
  EXPECT_EQ(refused.outcome, lib::Outcome::kRejected);
  EXPECT_EQ(refused.value,
            "invalid args `overwrite` for command `markdown_write_file`: missing required key overwrite");

  auto image = app.call("tool-markdown", "save_markdown_image",
                        Json{{"fileName", "a b.png"}, {"bytes", Json::array({137, 80})}});
  ASSERT_TRUE(image.ok()) << image.value;
  // The space in the file name comes back as "-" inside the assets path.
  EXPECT_NE(image.value.get<std::string>().find("/markdown-drafts/assets/a-b-"), std::string::npos);
  auto bad_byte =
      app.call("tool-markdown", "save_markdown_image", Json{{"fileName", "a.png"}, {"bytes", Json::array({256})}});
  EXPECT_EQ(bad_byte.outcome, lib::Outcome::kRejected);
}

}  // namespace
}  // namespace markdown_test
