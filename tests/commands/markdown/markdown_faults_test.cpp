// The Markdown workspace tried the way a new user (or a hostile page) would: image links
// in every form a reader resolves, a forged open-files list, a legacy path with "..",
// a FIFO named like a document, and temporary files left by a killed save.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "commands/markdown/markdown_harness.hpp"
#include "commands/markdown/markdown_link_forms.hpp"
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
      // A new name with a space: links of either form take it percent-encoded.
      {"doc.md", "new name.md", "![a](doc.assets/a.png) ![b](<doc.assets/b.png>) [c](doc.assets/c.txt)\n",
       "![a](new%20name.assets/a.png) ![b](<new%20name.assets/b.png>) [c](new%20name.assets/c.txt)\n"},
      // Names a link cuts or reads otherwise unless encoded: "#", "?", "%", a newline.
      {"doc.md", "q#1?%.md", "![a](doc.assets/a.png) ![b](<doc.assets/b.png>)\n",
       "![a](q%231%3F%25.assets/a.png) ![b](<q%231%3F%25.assets/b.png>)\n"},
      {"q#1.md", "line\nbreak.md", "![a](<q%231.assets/a.png>) ![b](q%231.assets/b.png)\n",
       "![a](<line%0Abreak.assets/a.png>) ![b](line%0Abreak.assets/b.png)\n"},
      {"a&amp;b (1).md", "报告 #2.md", "![a](<a%26amp;b%20%281%29.assets/a.png>) ![b](a&amp;amp;b%20(1).assets/b.png)\n",
       "![a](<报告%20%232.assets/a.png>) ![b](报告%20%232.assets/b.png)\n"},
      // Escapes and character references that read as the folder's name.
      {"doc.md", "new.md",
       "![a](doc\\.assets/a.png) ![b](&#100;oc.assets/b.png) ![c](doc&period;assets&sol;c.png) "
       "![d](<&#x64;oc.assets/d.png>) ![e](doc.assets\\/e.png) ![f](%64oc.assets/f.png)\n",
       "![a](new.assets/a.png) ![b](new.assets/b.png) ![c](new.assets&sol;c.png) "
       "![d](<new.assets/d.png>) ![e](new.assets\\/e.png) ![f](new.assets/f.png)\n"},
      // Look-alikes that name another folder stay: a reference the reader does not know,
      // a backslash before a letter, a fragment before the slash.
      {"doc.md", "new.md", "![a](&dox;.assets/a.png) ![b](\\doc.assets/b.png) ![c](doc.assets#x/c.png)\n",
       "![a](&dox;.assets/a.png) ![b](\\doc.assets/b.png) ![c](doc.assets#x/c.png)\n"},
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

// The path of a link as the preview reads it, and a save under a new name that copies
// the images so linked.
TEST(MarkdownFaults, ImageLinksAreReadAsThePreviewReadsThem) {
  struct Case {
    std::string written;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"q%231.assets/a.png", "q#1.assets/a.png"},
      {"doc\\.assets/a.png", "doc.assets/a.png"},
      {"&#100;oc.assets/a.png", "doc.assets/a.png"},
      {"&#X64;oc&period;assets&sol;a.png", "doc.assets/a.png"},
      {"doc.assets/a.png?v=1#top", "doc.assets/a.png"},
      {"q\\#1.assets/a.png", "q"},  // an escaped "#" still ends the path
      {"100%.assets/a%zz.png", "100%.assets/a%zz.png"},
      {"&unknown;/a.png", "&unknown;/a.png"},
      {"&#0;x", "&"},  // a code the reader refuses stays as written, and its "#" ends the path
      {"&#1x;x", "&"},
      {"a%2Fb/c.png", std::nullopt},
      {"a%00b/c.png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::link_destination_path(c.written), c.path) << c.written;
  }
  EXPECT_EQ(commands::encoded_link_segment("a b(c)%d?#\n<&>`:\\"), "a%20b%28c%29%25d%3F%23%0A%3C%26%3E%60%3A%5C");
  EXPECT_EQ(commands::encoded_link_segment("报告.assets"), "报告.assets");

  MarkdownApp app;
  const fs::path doc = app.docs() / "q#1.md";
  fs::create_directories(app.docs() / "q#1.assets");
  test_support::write_file(app.docs() / "q#1.assets" / "a.png", "A");
  test_support::write_file(app.docs() / "q#1.assets" / "b c.png", "B");
  test_support::write_file(doc, "x");
  app.open(doc);
  const fs::path target = app.docs() / "new.md";
  app.pick(target);
  const Json hrefs = Json::array({"q%231.assets/a.png", "q%231.assets/b%20c.png", "q\\#1.assets/a.png"});
  auto mapped = app.run("markdown_prepare_images",
                        {{"sourcePath", doc.string()}, {"targetPath", target.string()}, {"hrefs", hrefs}});
  ASSERT_TRUE(mapped.ok()) << mapped.value;
  EXPECT_EQ(mapped.value, Json::array({Json{{"source", "q%231.assets/a.png"}, {"target", "new.assets/a.png"}},
                                       Json{{"source", "q%231.assets/b%20c.png"}, {"target", "new.assets/b c.png"}}}));
  EXPECT_EQ(test_support::read_file(app.docs() / "new.assets" / "b c.png"), "B");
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

// Saving a document or a draft removes what killed saves left beside it, once old, and
// nothing else: not a user's file, whatever its name looks like.
TEST(MarkdownFaults, SavingRemovesStaleTemporaryFilesOfOursOnly) {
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
      {".kavo-tmp-Ab3dE9Xy7qW2", std::chrono::hours(48), true},    // ours, old
      {".kavo-tmp-Xy7qW2Ab3dE9", std::chrono::hours(1), false},    // ours, still being written perhaps
      {".kavo-tmp-Ab3dE9Xy7qW", std::chrono::hours(48), false},    // eleven: not our pattern
      {".kavo-tmp-Ab3dE9Xy7qW2x", std::chrono::hours(48), false},  // thirteen
      {".kavo-tmp-Ab-dE9Xy7qW2", std::chrono::hours(48), false},   // not letters and digits
      {"kavo-tmp-Ab3dE9Xy7qW2", std::chrono::hours(48), false},    // not hidden
      {".kavo-tmp-folder12345", std::chrono::hours(48), false},    // a folder of that shape
      // Names older versions used, which a user's own files may have.
      {".tmpbackup", std::chrono::hours(72), false},
      {".tmpAb3dE9", std::chrono::hours(48), false},
  };
  const std::string id(32, 'c');
  struct Folder {
    std::string what;
    std::function<fs::path(MarkdownApp&)> prepare;
    std::function<Answer(MarkdownApp&)> save;
  };
  const Folder folders[] = {
      {"documents",
       [](MarkdownApp& app) {
         test_support::write_file(app.docs() / "a.md", "old");
         app.pick(app.docs() / "a.md");
         return app.docs();
       },
       [](MarkdownApp& app) {
         return app.run("markdown_write_file", {{"path", (app.docs() / "a.md").string()},
                                                {"expected", "old"}, {"body", "new"}, {"overwrite", false}});
       }},
      {"drafts", [](MarkdownApp& app) { fs::create_directories(app.drafts()); return app.drafts(); },
       [&](MarkdownApp& app) {
         return app.run("save_markdown_draft", {{"draftId", id}, {"title", "t"}, {"body", "b"}});
       }},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.what);
    MarkdownApp app;
    const fs::path folder = f.prepare(app);
    for (const auto& c : cases) {
      if (c.name.find("folder") != std::string::npos) {
        fs::create_directory(folder / c.name);
      } else {
        test_support::write_file(folder / c.name, "partial");
      }
      age(folder / c.name, c.age);
    }
    // A link of our shape, old, leading to a file elsewhere.
    const fs::path elsewhere = app.dir() / "keep.txt";
    test_support::write_file(elsewhere, "keep");
    fs::create_symlink(elsewhere, folder / ".kavo-tmp-LnK123LnK123");
    age(folder / ".kavo-tmp-LnK123LnK123", std::chrono::hours(48));

    auto saved = f.save(app);
    ASSERT_TRUE(saved.ok()) << saved.value;
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(folder / ".kavo-tmp-LnK123LnK123"));
    EXPECT_EQ(test_support::read_file(elsewhere), "keep");
    // The save's own temporary files are gone and were of the new shape.
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(!name.starts_with(".kavo-tmp-") || name.size() != 22 || fs::is_symlink(e.path()) ||
                  std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == name; }))
          << name;
    }
  }
}

// A cloned repository may hold "evil.assets -> /" beside evil.md. Whatever the page does
// with the document, nothing outside the documents' folder is admitted, read or written
// through that link.
TEST(MarkdownFaults, ALinkAsImageFolderAdmitsNothingOutside) {
  const fs::path outside_file = "outside.txt";
  struct Case {
    std::string what;
    std::function<Answer(MarkdownApp&, const fs::path& doc)> run;
  };
  const Case cases[] = {
      {"open", [](MarkdownApp& app, const fs::path& doc) {
         app.open(doc);
         return app.run("list_markdown_open_files");
       }},
      {"folder listing", [](MarkdownApp& app, const fs::path& doc) {
         app.open(doc);
         return app.run("markdown_list_folder", {{"sourcePath", doc.string()}});
       }},
      {"image pasted", [](MarkdownApp& app, const fs::path& doc) {
         app.open(doc);
         return app.run("save_markdown_image", {{"documentPath", doc.string()}, {"fileName", "p.png"},
                                                {"bytes", Json::array({1, 2})}, {"sourcePath", nullptr}});
       }},
      {"image copied from the linked folder", [](MarkdownApp& app, const fs::path& doc) {
         app.open(doc);
         const fs::path target = app.docs() / "copy.md";
         app.pick(target);
         return app.run("markdown_prepare_images", {{"sourcePath", doc.string()}, {"targetPath", target.string()},
                                                    {"hrefs", Json::array({"evil.assets/outside.txt"})}});
       }},
      {"image copied into the linked folder", [](MarkdownApp& app, const fs::path& doc) {
         app.open(doc);
         return app.run("markdown_prepare_images",
                        {{"sourcePath", nullptr}, {"targetPath", doc.string()},
                         {"hrefs", Json::array({(app.drafts() / "assets" / "d.png").string()})}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MarkdownApp app;
    const fs::path outside = app.dir() / "outside";
    fs::create_directories(outside);
    test_support::write_file(outside / outside_file, "secret");
    fs::create_directories(app.drafts() / "assets");
    test_support::write_file(app.drafts() / "assets" / "d.png", "PNG");
    const fs::path doc = app.docs() / "evil.md";
    test_support::write_file(doc, "![x](evil.assets/outside.txt)");
    fs::create_symlink(outside, app.docs() / "evil.assets");
    fs::create_symlink("/", app.docs() / "root.assets");
    test_support::write_file(app.docs() / "root.md", "# r");
    // A sibling named like a document that leads out of the folder.
    fs::create_symlink(outside / outside_file, app.docs() / "notes.md");

    (void)c.run(app, doc);
    (void)app.run("markdown_list_folder", {{"sourcePath", doc.string()}});
    for (const fs::path& p : {outside / outside_file, app.docs() / "evil.assets" / outside_file,
                              app.docs() / "notes.md", fs::path("/etc/hostname"),
                              app.docs() / "root.assets" / "etc" / "hostname", app.data_dir() / "kavo-velto.db"}) {
      EXPECT_FALSE(app.shell().fs_scope().is_allowed(p)) << p;
      auto read = file_call(app, webui::kReadFileCall, {{"path", p.string()}});
      EXPECT_EQ(read.first, lib::Outcome::kError) << p;
    }
    EXPECT_EQ(file_call(app, webui::kWriteTextFileCall,
                        {{"path", (app.docs() / "evil.assets" / "x.md").string()}, {"text", "x"}})
                  .first,
              lib::Outcome::kError);
    // Nothing written through the link, the secret never copied beside the documents.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(app.docs() / "copy.assets" / outside_file));
  }
  // A real image folder still opens to the page.
  MarkdownApp app;
  const fs::path doc = app.docs() / "good.md";
  test_support::write_file(doc, "# g");
  fs::create_directories(app.docs() / "good.assets");
  test_support::write_file(app.docs() / "good.assets" / "a.png", "PNG");
  app.open(doc);
  EXPECT_EQ(file_call(app, webui::kReadFileCall, {{"path", (app.docs() / "good.assets" / "a.png").string()}}).second,
            "UE5H");
  // Pasting into a document beside a link named as its image folder is refused.
  const fs::path evil = app.docs() / "evil.md";
  test_support::write_file(evil, "# e");
  fs::create_symlink(app.dir(), app.docs() / "evil.assets");
  app.open(evil);
  auto pasted = app.run("save_markdown_image", {{"documentPath", evil.string()}, {"fileName", "p.png"},
                                                {"bytes", Json::array({1})}, {"sourcePath", nullptr}});
  EXPECT_EQ(app.text_of(pasted), "图片文件夹不是文档旁的普通文件夹：" + (app.docs() / "evil.assets").string());
}

}  // namespace
}  // namespace markdown_test
