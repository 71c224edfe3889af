/*
 * Tests Markdown drafts kept as files in the drafts folder, where each draft id names an .md body
 * and a .title file. The first test covers the id rule on save and delete, what the listing skips
 * or fills in, its newest-first order, deletion, and a listing stopped by a body that is not
 * UTF-8. The second test places records in the store and checks that the first listing moves them
 * into files. It keeps both copies and reports when a file's body differs, skips tombstones, and
 * leaves other tools' records alone.
 */
#include <gtest/gtest.h>

#include <map>

#include "commands/markdown/markdown_harness.hpp"

namespace markdown_test {
namespace {

TEST(MarkdownDrafts, SaveListDeleteAndIdRule) {
  MarkdownApp app;
  auto saved = app.run("save_markdown_draft", {{"draftId", nullptr}, {"title", "T"}, {"body", "# one"}});
  ASSERT_TRUE(saved.ok()) << saved.value;
  // A new draft gets a generated id of 32 lowercase hexadecimal characters.
  const std::string id = app.text_of(saved);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(app.run("save_markdown_draft", {{"draftId", id}, {"title", "T2"}, {"body", "# two"}}).ok());

  const std::string upper(32, 'A');
  // Uppercase hex is accepted too.
  EXPECT_TRUE(app.run("save_markdown_draft", {{"draftId", upper}, {"title", "U"}, {"body", "u"}}).ok());
  // Wrong length, a non-hex letter, a non-ASCII character and "../" are all refused. The é case is
  // 30 + 2 = 32 bytes and the "../" case is 3 + 29 = 32, so a length check alone would pass both.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
                                 std::string(30, 'a') + "é", std::string("../") + std::string(29, 'a')}) {
    auto refused = app.run("save_markdown_draft", {{"draftId", bad}, {"title", "x"}, {"body", "x"}});
    EXPECT_EQ(app.text_of(refused), "invalid markdown draft id") << bad;
    EXPECT_EQ(app.text_of(app.run("delete_markdown_draft", {{"draftId", bad}})), "invalid markdown draft id");
  }

  // Things in the folder that are not drafts, and a draft without its title file.
  test_support::write_file(app.drafts() / "notes.md", "x");
  // An uppercase extension and a lone title file are not listed; a body without a title is listed
  // with the default title.
  test_support::write_file(app.drafts() / (std::string(32, 'b') + ".MD"), "x");
  test_support::write_file(app.drafts() / (std::string(32, 'c') + ".title"), "x");
  test_support::write_file(app.drafts() / (std::string(32, 'd') + ".md"), "untitled body");

  auto listed = app.run("list_markdown_drafts");
  ASSERT_TRUE(listed.ok()) << listed.value;
  std::map<std::string, Json> by_id;
  for (const auto& d : listed.value) by_id[d["record_id"]] = d;
  // Three drafts are listed: the saved id, the uppercase id, and the id made of 'd' characters.
  ASSERT_EQ(by_id.size(), 3u) << listed.value;
  EXPECT_EQ(by_id[id]["data"], (Json{{"title", "T2"}, {"body", "# two"}}));
  EXPECT_EQ(by_id[upper]["data"]["title"], "U");
  EXPECT_EQ(by_id[std::string(32, 'd')]["data"]["title"], "未命名草稿");
  EXPECT_TRUE(by_id[id]["updated_at"].get<std::string>().ends_with("+00:00"));
  // Comparing timestamp strings works as time order because every timestamp uses the same +00:00
  // form.
  for (std::size_t i = 1; i < listed.value.size(); ++i) {
    EXPECT_GE(listed.value[i - 1]["updated_at"].get<std::string>(), listed.value[i]["updated_at"].get<std::string>());
  }

  EXPECT_EQ(app.run("delete_markdown_draft", {{"draftId", id}}).value, nullptr);
  EXPECT_FALSE(fs::exists(app.drafts() / (id + ".md")));
  EXPECT_FALSE(fs::exists(app.drafts() / (id + ".title")));
  // Deleting a draft that no longer exists still succeeds.
  EXPECT_EQ(app.run("delete_markdown_draft", {{"draftId", id}}).value, nullptr) << "absent files are no error";

  // A body that is not UTF-8 fails the listing.
  test_support::write_file(app.drafts() / (std::string(32, 'e') + ".md"), "\xff\xfe");
  // A single bad body fails the whole listing.
  EXPECT_FALSE(app.run("list_markdown_drafts").ok());
}

TEST(MarkdownDrafts, MigratesRecordsOutOfTheStoreOnce) {
  MarkdownApp app;
  const std::string fresh(32, '1'), same(32, '2'), gone(32, '3'), clash(32, '4');
  auto put = [&](const std::string& id, Json data, bool deleted) {
    ASSERT_TRUE(app.store().upsert_record("markdown", id, data.dump(), "2026-01-01T00:00:00+00:00", false, deleted));
  };
  auto markdown_records = [&]() -> std::size_t {
    auto rows = app.store().list_records("markdown");
    // 999 stands for a failed query, so the count checks below fail too.
    return rows ? rows->size() : 999u;
  };
  fs::create_directories(app.drafts());
  // Four cases: a record with no file, one whose file has the same body, a tombstone, and one
  // whose file has a different body.
  put(fresh, {{"title", "Fresh"}, {"body", "fresh body"}, {"extra", 1}}, false);
  put(same, {{"title", "Same"}, {"body", "same body"}}, false);
  test_support::write_file(app.drafts() / (same + ".md"), "same body");
  put(gone, {{"title", "Gone"}, {"body", "gone"}}, true);
  put(clash, {{"title", "Clash"}, {"body", "old text"}}, false);
  test_support::write_file(app.drafts() / (clash + ".md"), "new text");
  ASSERT_TRUE(app.store().upsert_record("api", "keep", "{}", "2026-01-01T00:00:00+00:00", false, false));

  // Both bodies are the user's work: keep both and say so, every time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(app.text_of(app.run("list_markdown_drafts")), "旧文档与同名草稿内容不同，已保留两份数据");
    EXPECT_EQ(markdown_records(), 4u);
  }
  EXPECT_EQ(test_support::read_file(app.drafts() / (clash + ".md")), "new text");

  // Once the clash is settled the rest moves and the store forgets the tool.
  fs::remove(app.drafts() / (clash + ".md"));
  auto listed = app.run("list_markdown_drafts");
  ASSERT_TRUE(listed.ok()) << listed.value;
  EXPECT_EQ(markdown_records(), 0u);
  EXPECT_EQ(test_support::read_file(app.drafts() / (fresh + ".md")), "fresh body");
  EXPECT_EQ(test_support::read_file(app.drafts() / (fresh + ".title")), "Fresh");
  EXPECT_EQ(test_support::read_file(app.drafts() / (same + ".title")), "Same");
  EXPECT_EQ(test_support::read_file(app.drafts() / (clash + ".md")), "old text");
  EXPECT_FALSE(fs::exists(app.drafts() / (gone + ".md"))) << "a tombstone writes no file";
  EXPECT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(app.store().list_records("api")->size(), 1u) << "other tools' records stay";

  // A record whose data does not parse stops the migration with the reader's text.
  put(fresh, Json(5), false);
  EXPECT_NE(app.text_of(app.run("list_markdown_drafts")).find("MarkdownDraftData"), std::string::npos);
  EXPECT_EQ(markdown_records(), 1u);
}

}  // namespace
}  // namespace markdown_test
