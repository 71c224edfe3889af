// The Markdown workspace tried the way a new user (or a hostile page) would: image links
// in every form a reader resolves, a forged open-files list, a legacy path with "..",
// a FIFO named like a document, and temporary files left by a killed save.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "commands/markdown/markdown_harness.hpp"
#include "webui/file_calls.hpp"

namespace markdown_test {
namespace {

std::pair<lib::Outcome, Json> file_call(MarkdownApp& app, std::string_view call, Json args) {
  std::pair<lib::Outcome, Json> answer{lib::Outcome::kRejected, nullptr};
  webui::handle_file_call(app.shell(), lib::Invocation{std::string(call), std::move(args), "tool-markdown",
                                                       [&](lib::Outcome o, Json v) { answer = {o, std::move(v)}; }});
  return answer;
}

// A move rewrites the links into the image folder in the form each was written in.
TEST(MarkdownFaults, MovesRewriteEveryFormOfImageLink) {
  struct Case {
    std::string source, target;  // file names in the docs folder
    std::string text, moved;     // the document before and after
  };
  const Case cases[] = {
      {"my doc.md", "renamed.md",
       "![a](<my doc.assets/a.png>)\n![b](my%20doc.assets/b.png)\n![c]( <my doc.assets/c.png> \"t\")\n"
       "[ref]: <my doc.assets/d.png>\n   [r2]: my%20doc.assets/e.png\n",
       "![a](<renamed.assets/a.png>)\n![b](renamed.assets/b.png)\n![c]( <renamed.assets/c.png> \"t\")\n"
       "[ref]: <renamed.assets/d.png>\n   [r2]: renamed.assets/e.png\n"},
      // A new name with a space: bare links take it percent-encoded, angled ones as it is.
      {"doc.md", "new name.md", "![a](doc.assets/a.png) ![b](<doc.assets/b.png>) [c](doc.assets/c.txt)\n",
       "![a](new%20name.assets/a.png) ![b](<new name.assets/b.png>) [c](new%20name.assets/c.txt)\n"},
      // Non-ASCII names, written raw or percent-encoded.
      {"报告.md", "总结.md", "![a](报告.assets/a.png) ![b](%E6%8A%A5%E5%91%8A.assets/b.png)\n",
       "![a](总结.assets/a.png) ![b](%E6%80%BB%E7%BB%93.assets/b.png)\n"},
      // Not links into the folder: text, other folders, "./" forms, a longer name.
      {"doc.md", "other.md",
       "doc.assets/a.png ![x](./doc.assets/x.png) ![y](mydoc.assets/y.png) ![z](doc.assets.old/z.png) "
       "`](doc.assets/` ![w](<doc.assets/w.png)\n",
       "doc.assets/a.png ![x](./doc.assets/x.png) ![y](mydoc.assets/y.png) ![z](doc.assets.old/z.png) "
       "`](other.assets/` ![w](<other.assets/w.png)\n"},
  };
  for (const auto& c : cases) {
    MarkdownApp app;
    const fs::path doc = app.docs() / c.source;
    const fs::path target = app.docs() / c.target;
    test_support::write_file(doc, c.text);
    fs::create_directories(app.docs() / (fs::path(c.source).stem().string() + ".assets"));
    app.open(doc);
    app.pick(target);
    auto moved = app.run("markdown_move_file",
                         {{"sourcePath", doc.string()}, {"targetPath", target.string()}, {"expected", c.text}});
    ASSERT_TRUE(moved.ok()) << c.source << ": " << moved.value;
    EXPECT_EQ(moved.value, c.moved) << c.source;
    EXPECT_EQ(test_support::read_file(target), c.moved) << c.source;
    EXPECT_TRUE(fs::is_directory(app.docs() / (fs::path(c.target).stem().string() + ".assets"))) << c.target;
  }
}

// The open-files list decides what is admitted at start: the page's own file functions
// can neither write nor read it, by any spelling.
TEST(MarkdownFaults, TheOpenFilesListIsOutOfThePagesReach) {
  MarkdownApp app;
  fs::create_directories(app.drafts());
  const fs::path secret = app.docs() / "never-picked.md";
  test_support::write_file(secret, "private");
  const std::string list = (app.drafts() / "open-files.json").string();
  const std::string forged = Json::array({secret.string()}).dump();
  for (const std::string& spelling :
       {list, (app.drafts() / "." / "open-files.json").string(), app.drafts().string() + "//open-files.json"}) {
    auto written = file_call(app, webui::kWriteTextFileCall, {{"path", spelling}, {"text", forged}});
    EXPECT_EQ(written.first, lib::Outcome::kError) << spelling;
    EXPECT_EQ(written.second, "forbidden path: " + spelling);
    EXPECT_EQ(file_call(app, webui::kReadTextFileCall, {{"path", spelling}}).first, lib::Outcome::kError);
  }
  // Through a link planted in the drafts folder, too.
  test_support::write_file(list, "[]");
  fs::create_symlink(list, app.drafts() / "list.md");
  EXPECT_EQ(file_call(app, webui::kWriteTextFileCall, {{"path", (app.drafts() / "list.md").string()}, {"text", forged}})
                .first,
            lib::Outcome::kError);
  EXPECT_EQ(test_support::read_file(list), "[]");

  auto listed = app.run("list_markdown_open_files");
  EXPECT_EQ(listed.value, Json::array());
  EXPECT_FALSE(app.shell().fs_scope().is_allowed(secret));
  // Drafts stay reachable.
  const std::string id(32, 'b');
  ASSERT_TRUE(app.run("save_markdown_draft", {{"draftId", id}, {"title", "t"}, {"body", "draft"}}).ok());
  EXPECT_EQ(file_call(app, webui::kReadTextFileCall, {{"path", (app.drafts() / (id + ".md")).string()}}).second,
            "draft");
}

// A path with ".." from the interface's old list is written in its plain form, and an
// old list file that holds one is mended instead of failing every listing.
TEST(MarkdownFaults, ParentComponentsNeverBreakTheOpenFilesList) {
  MarkdownApp app;
  fs::create_directories(app.docs() / "sub");
  const fs::path a = app.docs() / "a.md";
  const fs::path b = app.docs() / "b.md";
  test_support::write_file(a, "a");
  test_support::write_file(b, "b");
  const std::string dotted = (app.docs() / "sub" / ".." / "a.md").string();
  for (int start = 0; start < 2; ++start) {
    auto listed = app.run("list_markdown_open_files", {{"legacyPaths", Json::array({dotted, b.string()})}});
    ASSERT_TRUE(listed.ok()) << listed.value;
    EXPECT_EQ(listed.value, Json::array({a.string(), b.string()})) << "start " << start;
  }
  EXPECT_TRUE(app.shell().fs_scope().is_allowed(a));

  // A list file an older version wrote with such an entry.
  test_support::write_file(app.drafts() / "open-files.json", Json::array({dotted, b.string()}).dump());
  for (int start = 0; start < 2; ++start) {
    auto again = app.run("list_markdown_open_files");
    ASSERT_TRUE(again.ok()) << again.value;
    EXPECT_EQ(again.value, Json::array({a.string(), b.string()})) << "start " << start;
  }
  EXPECT_EQ(test_support::read_file(app.drafts() / "open-files.json"), Json::array({a.string(), b.string()}).dump());
}

// A FIFO named like a document is refused at once, never opened for a blocking read.
TEST(MarkdownFaults, AFifoNamedLikeADocumentIsRefusedAtOnce) {
  MarkdownApp app;
  const fs::path fifo = app.docs() / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  app.pick(fifo);
  const std::string refusal = "不是普通文件：" + fifo.string();
  struct Case {
    std::string what;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"write with an expected text",
       [&] {
         return app.text_of(app.run("markdown_write_file",
                                    {{"path", fifo.string()}, {"expected", "x"}, {"body", "y"}, {"overwrite", false}}));
       }},
      {"overwrite",
       [&] {
         return app.text_of(app.run("markdown_write_file",
                                    {{"path", fifo.string()}, {"expected", nullptr}, {"body", "y"}, {"overwrite", true}}));
       }},
      {"page read", [&] { return file_call(app, webui::kReadTextFileCall, {{"path", fifo.string()}}).second.dump(); }},
      {"page read of bytes",
       [&] { return file_call(app, webui::kReadFileCall, {{"path", fifo.string()}}).second.dump(); }},
      // The page reads documents in pieces and asks a file's size this way.
      {"page range read",
       [&] {
         return file_call(app, webui::kReadFileRangeCall, {{"path", fifo.string()}, {"offset", 0}, {"length", 1}})
             .second.dump();
       }},
      {"page write",
       [&] {
         return file_call(app, webui::kWriteTextFileCall, {{"path", fifo.string()}, {"text", "y"}}).second.dump();
       }},
  };
  for (const auto& c : cases) {
    auto answer = std::async(std::launch::async, c.run);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what << " blocked";
    EXPECT_NE(answer.get().find(refusal), std::string::npos) << c.what;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Saving a document removes what killed saves left beside it, once old, and nothing else.
TEST(MarkdownFaults, SavingRemovesStaleTemporaryFilesOfOursOnly) {
  MarkdownApp app;
  const fs::path doc = app.docs() / "a.md";
  test_support::write_file(doc, "old");
  app.pick(doc);
  auto age = [](const fs::path& p, std::chrono::hours by) {
    const auto when = std::chrono::system_clock::now() - by;
    const time_t t = std::chrono::system_clock::to_time_t(when);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  struct Case {
    std::string name;
    std::chrono::hours age;
    bool removed;
  };
  const Case cases[] = {
      {".tmpAb3dE9", std::chrono::hours(48), true},   // ours, old
      {".tmpXy7qW2", std::chrono::hours(1), false},   // ours, still being written perhaps
      {".tmpAb3dE", std::chrono::hours(48), false},   // five letters: not our pattern
      {".tmpAb3dE9x", std::chrono::hours(48), false}, // seven
      {".tmpAb-dE9", std::chrono::hours(48), false},  // not letters and digits
      {"tmpAb3dE9", std::chrono::hours(48), false},   // not hidden
      {".tmpfolder", std::chrono::hours(48), false},  // a folder of that shape
  };
  for (const auto& c : cases) {
    if (c.name == ".tmpfolder") {
      fs::create_directory(app.docs() / c.name);
    } else {
      test_support::write_file(app.docs() / c.name, "partial");
    }
    age(app.docs() / c.name, c.age);
  }
  // A link of our shape, old, leading to a file elsewhere.
  const fs::path elsewhere = app.dir() / "keep.txt";
  test_support::write_file(elsewhere, "keep");
  fs::create_symlink(elsewhere, app.docs() / ".tmpLnK123");
  age(app.docs() / ".tmpLnK123", std::chrono::hours(48));

  auto written = app.run("markdown_write_file", {{"path", doc.string()}, {"expected", "old"}, {"body", "new"}, {"overwrite", false}});
  ASSERT_EQ(written.value, true);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(app.docs() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(app.docs() / ".tmpLnK123"));
  EXPECT_EQ(test_support::read_file(elsewhere), "keep");
}

}  // namespace
}  // namespace markdown_test
