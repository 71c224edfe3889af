/*
 * Tests the Markdown file commands through MarkdownApp. The commands covered are conditional
 * writes that compare the disk with the text the editor read, keeping permission bits across
 * writes and moves, the open-files list with its one-time legacy import, cap and validation, and
 * listing a document's sibling Markdown files. Each test builds a fresh MarkdownApp and grants
 * paths with pick or open. It then runs commands by name and checks both the answered value and
 * the files left on disk.
 */
#include <gtest/gtest.h>

#include "commands/markdown/markdown_harness.hpp"

namespace markdown_test {
namespace {

TEST(MarkdownWrite, WritesOnlyWhileTheDiskHoldsWhatTheEditorRead) {
  MarkdownApp app;
  const fs::path doc = app.docs() / "note.md";
  app.pick(doc);
  // Each row sets the disk state before the write, the text the editor claims to have read, and
  // whether the write must land. A null expected means the editor read no file. A missing file
  // then takes the write, but an empty file that appeared meanwhile is refused, since null differs
  // from "". With overwrite true every row writes, whatever is on disk.
  struct Case {
    const char* what;
    std::optional<std::string> on_disk;  // nullopt: no file
    Json expected;
    bool overwrite;
    bool written;
  } cases[] = {
      {"new file", std::nullopt, nullptr, false, true},
      {"file appeared", "", nullptr, false, false},
      {"unchanged", "abc", "abc", false, true},
      {"one character changed", "abd", "abc", false, false},
      {"deleted since read", std::nullopt, "abc", false, false},
      {"not UTF-8", "\xff", "\xff", false, false},
      {"overwrite changed", "zzz", "abc", true, true},
      {"overwrite not UTF-8", "\xff", nullptr, true, true},
      {"overwrite missing", std::nullopt, "abc", true, true},
  };
  for (const auto& c : cases) {
    // Each case starts from no file, so the previous case's "new" cannot make a refused case look
    // written.
    fs::remove(doc);
    if (c.on_disk) test_support::write_file(doc, *c.on_disk);
    Json expected = c.expected;
    if (expected.is_string() && expected == "\xff") expected = nullptr;  // JSON cannot carry it; null differs too
    auto a = app.run("markdown_write_file",
                     {{"path", doc.string()}, {"expected", expected}, {"body", "new"}, {"overwrite", c.overwrite}});
    // A refused write is still a successful command: its value is false, not an error. ASSERT
    // stops the loop on an error so later cases don't run against an unknown disk state.
    ASSERT_TRUE(a.ok()) << c.what << ": " << a.value;
    EXPECT_EQ(a.value, c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(test_support::read_file(doc), "new") << c.what;
    } else if (c.on_disk) {
      EXPECT_EQ(test_support::read_file(doc), *c.on_disk) << c.what << ": a refused write leaves the file";
    } else {
      EXPECT_FALSE(fs::exists(doc)) << c.what;
    }
  }

  // Both paths get the same error text. note.txt is granted by this pick but lacks a Markdown
  // extension, and never-picked.md has the extension but was never granted.
  app.pick(app.docs() / "note.txt");
  for (const fs::path& p : {app.docs() / "note.txt", app.docs() / "never-picked.md"}) {
    auto a = app.run("markdown_write_file", {{"path", p.string()}, {"body", "x"}, {"overwrite", true}});
    EXPECT_EQ(app.text_of(a), "请通过文件对话框选择 Markdown 文件") << p;
  }
}

TEST(MarkdownWrite, KeepsTheDocumentsPermissionBits) {
  MarkdownApp app;
  // The modes are octal literals, but to_string prints decimal, so 0644 names the file "m420.md";
  // each mode still gets its own file.
  for (mode_t mode : {0644, 0664, 0640, 0600, 0755}) {
    const fs::path doc = app.docs() / ("m" + std::to_string(mode) + ".md");
    test_support::write_file(doc, "old");
    ASSERT_EQ(::chmod(doc.c_str(), mode), 0);
    // open grants the path and records it in the open-files list before the conditional write,
    // whose expected text "old" matches the disk.
    app.open(doc);
    auto a = app.run("markdown_write_file",
                     {{"path", doc.string()}, {"expected", "old"}, {"body", "new"}, {"overwrite", false}});
    ASSERT_EQ(a.value, true) << a.value;
    EXPECT_EQ(mode_of(doc), mode);
    // A move rewrites the document too.
    const fs::path moved = app.docs() / ("moved" + std::to_string(mode) + ".md");
    // The target must be granted before the move; expected is "new", the body the write just put
    // there.
    app.pick(moved);
    auto m = app.run("markdown_move_file",
                     {{"sourcePath", doc.string()}, {"targetPath", moved.string()}, {"expected", "new"}});
    ASSERT_TRUE(m.ok()) << m.value;
    EXPECT_EQ(mode_of(moved), mode);
  }
  // A new document gets the usual mode, not the owner-only mode of data files.
  const fs::path fresh = app.docs() / "fresh.md";
  app.pick(fresh);
  ASSERT_EQ(app.run("markdown_write_file", {{"path", fresh.string()}, {"body", "x"}, {"overwrite", false}}).value,
            true);
  // Masking with 0644 only asks that at least rw-r--r-- be set, so bits beyond those don't affect
  // the check.
  EXPECT_EQ(mode_of(fresh) & 0644, 0644u) << std::oct << mode_of(fresh);
}

TEST(MarkdownOpenFiles, ListRulesAndLegacyImport) {
  MarkdownApp app;
  const fs::path list = app.drafts() / "open-files.json";

  // With no list file the interface's older list is imported once.
  const std::string a = (app.docs() / "a.md").string();
  // The legacy input holds a duplicate, a relative path and a non-Markdown file, so only one copy
  // of the absolute a.md survives.
  auto first =
      app.run("list_markdown_open_files", {{"legacyPaths", {a, a, "rel/b.md", (app.docs() / "c.txt").string()}}});
  EXPECT_EQ(first.value, Json::array({a}));
  EXPECT_EQ(test_support::read_file(list), "[\"" + a + "\"]");
  // a.md was never created on disk, so importing it into the list does not grant it.
  EXPECT_FALSE(app.shell().fs_scope().is_allowed(a)) << "a missing file is listed, not admitted";

  fs::remove(list);
  // Once the list file is gone the import runs again, and with nothing valid it answers an empty
  // array and writes no file.
  EXPECT_EQ(app.run("list_markdown_open_files", {{"legacyPaths", {"x.md"}}}).value, Json::array());
  EXPECT_FALSE(fs::exists(list));

  // Remember puts a file first, once; the 101st pushes the oldest out.
  std::vector<std::string> paths;
  // Opens f0 through f100 in order, using the ".Markdown" extension, which the list accepts.
  for (int i = 0; i < 101; ++i) {
    const fs::path p = app.docs() / ("f" + std::to_string(i) + ".Markdown");
    test_support::write_file(p, "x");
    paths.push_back(p.string());
    app.open(p);
  }
  // Reopening the newest file keeps a single copy at the front. With the cap of 100, f0 has been
  // pushed out and f1 is last.
  app.open(paths[100]);
  auto listed = app.run("list_markdown_open_files");
  ASSERT_EQ(listed.value.size(), 100u);
  EXPECT_EQ(listed.value[0], paths[100]);
  EXPECT_EQ(listed.value[99], paths[1]);

  EXPECT_EQ(app.text_of(app.run("remember_markdown_open_file", {{"path", (app.docs() / "none.md").string()}})),
            "请通过文件对话框选择 Markdown 文件");
  // Forgetting a path that isn't listed is not an error and answers null.
  EXPECT_EQ(app.run("forget_markdown_open_file", {{"path", "/not/listed.md"}}).value, nullptr);

  // Reveal: listed and a file.
  EXPECT_EQ(app.run("reveal_markdown_open_file", {{"path", paths[100]}}).value, nullptr);
  // The headless shell records reveals as "reveal:" plus the path rather than showing anything.
  EXPECT_EQ(app.shell().opened().back(), "reveal:" + paths[100]);
  fs::remove(paths[100]);
  // The path is still listed, but once the file is removed reveal fails.
  EXPECT_EQ(app.text_of(app.run("reveal_markdown_open_file", {{"path", paths[100]}})), "Markdown 文件不存在或无法访问");

  // A broken list stops every command that reads it.
  test_support::write_file(list, "{\"a\":1}");
  EXPECT_TRUE(app.text_of(app.run("list_markdown_open_files")).starts_with("打开的 Markdown 文件列表已损坏："));
  // A well-formed array holding a relative path is a different failure. Both list and forget
  // report it, since both read the list first.
  test_support::write_file(list, "[\"rel.md\"]");
  for (const char* cmd : {"list_markdown_open_files", "forget_markdown_open_file"}) {
    EXPECT_EQ(app.text_of(app.run(cmd, {{"path", paths[5]}})), "打开的 Markdown 文件列表格式无效") << cmd;
  }
}

TEST(MarkdownFolder, ListsSiblingMarkdownFilesSortedAndBounded) {
  MarkdownApp app;
  const fs::path dir = app.docs() / "notes";
  // A directory whose name ends in .md, plus ".md" and "x.txt" below, must all stay out of the
  // listing.
  fs::create_directories(dir / "sub.md");
  for (const char* name : {"b.md", "B2.md", "a.MARKDOWN", "c.mdown", ".md", "x.txt"}) {
    test_support::write_file(dir / name, "x");
  }
  const fs::path open = dir / "b.md";
  // Listing fails until the source document has been opened.
  EXPECT_EQ(app.text_of(app.run("markdown_list_folder", {{"sourcePath", open.string()}})), "请先打开当前文件");
  app.open(open);
  auto listed = app.run("markdown_list_folder", {{"sourcePath", open.string()}});
  ASSERT_TRUE(listed.ok()) << listed.value;
  // The order is byte order, so uppercase "B2.md" sorts before "a.MARKDOWN" and "b.md".
  EXPECT_EQ(listed.value, Json::array({(dir / "B2.md").string(), (dir / "a.MARKDOWN").string(), (dir / "b.md").string(),
                                       (dir / "c.mdown").string()}));
  // Listing grants the Markdown siblings it returns, but not other files in the folder.
  EXPECT_TRUE(app.shell().fs_scope().is_allowed(dir / "c.mdown"));
  EXPECT_FALSE(app.shell().fs_scope().is_allowed(dir / "x.txt"));

  // The 4 listed files plus n4 to n499 (496 more) make exactly 500, which is still allowed. The
  // 501st file turns the answer into an error.
  for (int i = 4; i < 500; ++i) test_support::write_file(dir / ("n" + std::to_string(i) + ".md"), "");
  EXPECT_EQ(app.run("markdown_list_folder", {{"sourcePath", open.string()}}).value.size(), 500u);
  test_support::write_file(dir / "one-more.md", "");
  EXPECT_EQ(app.text_of(app.run("markdown_list_folder", {{"sourcePath", open.string()}})),
            "当前文件夹的 Markdown 文件过多，请缩小范围");
}

}  // namespace
}  // namespace markdown_test
