// A move cut short by a kill at each of its steps ends consistent at the next start:
// the document, its image folder, its links and the open-files list all at the target,
// or all back at the source.

#include <gtest/gtest.h>

#include <functional>

#include "commands/atomic_write.hpp"
#include "commands/markdown/markdown_harness.hpp"
#include "commands/markdown/markdown_link_forms.hpp"
#include "commands/markdown/markdown_move_journal.hpp"
#include "webui/file_calls.hpp"

namespace markdown_test {
namespace {

constexpr const char* kBody = "# Doc\n![x](doc.assets/x.png) ![y](<doc.assets/y.png>)\n";
constexpr const char* kMoved = "# Doc\n![x](new.assets/x.png) ![y](<new.assets/y.png>)\n";

struct Journaled {
  MarkdownApp app;
  fs::path doc = app.docs() / "a" / "doc.md";
  fs::path target = app.docs() / "b" / "new.md";
  fs::path old_folder = app.docs() / "a" / "doc.assets";
  fs::path new_folder = app.docs() / "b" / "new.assets";

  Journaled() {
    fs::create_directories(old_folder);
    fs::create_directories(target.parent_path());
    test_support::write_file(doc, kBody);
    test_support::write_file(old_folder / "x.png", "PNG");
    app.open(doc);
    app.pick(target);
    EXPECT_TRUE(commands::begin_markdown_move(app.drafts(), doc.string(), target.string()));
  }
  void rename(const fs::path& from, const fs::path& to) { ASSERT_EQ(commands::rename_no_replace(from, to), 0); }
  std::vector<std::string> list() {
    auto read = commands::read_markdown_open_paths(app.drafts() / "open-files.json");
    return read ? *read : std::vector<std::string>{"unreadable"};
  }
};

TEST(MarkdownMoveJournal, AKilledMoveEndsConsistentAtTheNextStart) {
  enum class End { kSource, kTarget };
  struct Case {
    std::string killed_after;
    std::function<void(Journaled&)> steps;
    End end;
  };
  const Case cases[] = {
      {"the journal", [](Journaled&) {}, End::kSource},
      {"the document's rename", [](Journaled& j) { j.rename(j.doc, j.target); }, End::kTarget},
      {"the folder's rename",
       [](Journaled& j) {
         j.rename(j.doc, j.target);
         j.rename(j.old_folder, j.new_folder);
       },
       End::kTarget},
      {"the links' rewrite",
       [](Journaled& j) {
         j.rename(j.doc, j.target);
         j.rename(j.old_folder, j.new_folder);
         ASSERT_TRUE(commands::write_user_document(j.target, kMoved));
       },
       End::kTarget},
      {"the list's write",
       [](Journaled& j) {
         j.rename(j.doc, j.target);
         j.rename(j.old_folder, j.new_folder);
         ASSERT_TRUE(commands::write_user_document(j.target, kMoved));
         ASSERT_TRUE(commands::write_markdown_open_paths(j.app.drafts() / "open-files.json", {j.target.string()}));
       },
       End::kTarget},
      // Undoing after a failed list write: the document is back, its folder not yet.
      {"the document's way back",
       [](Journaled& j) {
         j.rename(j.doc, j.target);
         j.rename(j.old_folder, j.new_folder);
         ASSERT_TRUE(commands::write_user_document(j.target, kMoved));
         j.rename(j.target, j.doc);
       },
       End::kSource},
      // Something took the folder's new name meanwhile: the document goes back to it.
      {"the document's rename, the folder's name then taken",
       [](Journaled& j) {
         j.rename(j.doc, j.target);
         test_support::write_file(j.new_folder, "someone else's");
       },
       End::kSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("killed after " + c.killed_after);
    Journaled j;
    c.steps(j);
    // The next start: the tool lists its open files first.
    auto listed = j.app.run("list_markdown_open_files");
    ASSERT_TRUE(listed.ok()) << listed.value;
    EXPECT_FALSE(fs::exists(j.app.drafts() / commands::kMoveJournalName));
    if (c.end == End::kTarget) {
      EXPECT_FALSE(fs::exists(j.doc));
      EXPECT_EQ(test_support::read_file(j.target), kMoved);
      EXPECT_EQ(test_support::read_file(j.new_folder / "x.png"), "PNG");
      EXPECT_FALSE(fs::exists(j.old_folder));
      EXPECT_EQ(j.list(), std::vector<std::string>{j.target.string()});
      EXPECT_TRUE(j.app.shell().fs_scope().is_allowed(j.new_folder / "x.png"));
    } else {
      EXPECT_FALSE(fs::exists(j.target));
      EXPECT_EQ(test_support::read_file(j.doc), kBody);
      EXPECT_EQ(test_support::read_file(j.old_folder / "x.png"), "PNG");
      EXPECT_FALSE(fs::is_directory(j.new_folder));
      EXPECT_EQ(j.list(), std::vector<std::string>{j.doc.string()});
    }
    // And the tool moves on: the next move works from where the document now is.
    const fs::path at = c.end == End::kTarget ? j.target : j.doc;
    const fs::path next = j.app.docs() / "b" / "third.md";
    j.app.pick(next);
    auto moved = j.app.run("markdown_move_file", {{"sourcePath", at.string()},
                                                  {"targetPath", next.string()},
                                                  {"expected", test_support::read_file(at)}});
    ASSERT_TRUE(moved.ok()) << moved.value;
    EXPECT_EQ(test_support::read_file(j.app.docs() / "b" / "third.assets" / "x.png"), "PNG");
  }
}

// The journal decides what the next start renames: the page can neither write it nor
// have a forged one rename a document that was never opened.
TEST(MarkdownMoveJournal, OnlyMovesOfOpenDocumentsAreEverReplayed) {
  MarkdownApp app;
  fs::create_directories(app.drafts());
  const fs::path journal = app.drafts() / commands::kMoveJournalName;
  const fs::path stranger = app.docs() / "never-opened.md";
  test_support::write_file(stranger, "mine");
  fs::create_directories(app.docs() / "never-opened.assets");
  std::pair<lib::Outcome, Json> answer{lib::Outcome::kOk, nullptr};
  webui::handle_file_call(app.shell(),
                          lib::Invocation{std::string(webui::kWriteTextFileCall),
                                          Json{{"path", journal.string()}, {"text", "{}"}},
                                          "tool-markdown",
                                          [&](lib::Outcome o, Json v) { answer = {o, std::move(v)}; }});
  EXPECT_EQ(answer.first, lib::Outcome::kError);
  EXPECT_EQ(answer.second, "forbidden path: " + journal.string());

  // As if written by another program: a stranger's document and one with a taken target.
  test_support::write_file(journal, Json{{"source", stranger.string()}, {"target", (app.docs() / "x.md").string()}}.dump());
  fs::rename(stranger, app.docs() / "x.md");
  ASSERT_TRUE(app.run("list_markdown_open_files").ok());
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(fs::exists(app.docs() / "x.md"));
  EXPECT_TRUE(fs::is_directory(app.docs() / "never-opened.assets"));
  EXPECT_FALSE(fs::exists(app.docs() / "x.assets"));
}

}  // namespace
}  // namespace markdown_test
