/*
 * Tests image naming, collision-free image saves for documents and drafts, and resolving and
 * opening links from a document. markdown_image_name, write_new_image and
 * resolve_markdown_document_link are called directly. Saves and link opening also go through
 * MarkdownApp, so those checks include the grant rules.
 */
#include <gtest/gtest.h>

#include "commands/markdown/markdown_harness.hpp"
#include "commands/markdown/markdown_links.hpp"

namespace markdown_test {
namespace {

TEST(MarkdownImages, StoredNames) {
  // The rows show the naming rules. Directory parts are dropped, and spaces and tabs become '-'.
  // Other characters outside the allowed set become one '_' each, so the two characters of "图表"
  // give "__". Dots in the stem become '_'. A missing extension means png, while a given extension
  // keeps its case. An empty, all-dot or non-UTF-8 name falls back to "image".
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {
      {"Screen Shot 1.PNG", "Screen-Shot-1-42.PNG"},
      {"图表.png", "__-42.png"},
      {"photo", "photo-42.png"},
      {".png", "_png-42.png"},
      {"a.b.jpeg", "a_b-42.jpeg"},
      {"dir/sub/x y.gif", "x-y-42.gif"},
      {"photo.", "photo-42.png"},
      {"", "image-42.png"},
      {"..", "image-42.png"},
      {"!!.webp", "__-42.webp"},
      {"tab\there.png", "tab-here-42.png"},
      {"\xff.png", "image-42.png"},
  };
  // The second argument, 42, is inserted as "-42" before the extension.
  for (const auto& c : cases) EXPECT_EQ(commands::markdown_image_name(c.given, 42), c.stored) << c.given;
}

// Two images of one name within one millisecond each keep their own file.
TEST(MarkdownImages, NamesTakenWithinOneMillisecondGetASuffix) {
  test_support::TempDir tmp;
  std::vector<std::string> names;
  for (const char* bytes : {"one", "two", "three"}) {
    // The same name is asked for three times: the first keeps it, and the next get "-1" and "-2"
    // before the extension, each holding its own bytes.
    auto name = commands::write_new_image(tmp.path(), "shot-1700000000000.png", bytes);
    ASSERT_TRUE(name) << name.error();
    names.push_back(*name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"shot-1700000000000.png", "shot-1700000000000-1.png",
                                             "shot-1700000000000-2.png"}));
  EXPECT_EQ(test_support::read_file(tmp.path() / names[0]), "one");
  EXPECT_EQ(test_support::read_file(tmp.path() / names[2]), "three");

  // Through the command, as fast as it answers: no save replaces another.
  MarkdownApp app;
  std::set<std::string> links;
  // With no documentPath the images go to the drafts' assets folder. Twenty distinct links show
  // that no save replaced another, and each file holds the single byte i sent.
  for (int i = 0; i < 20; ++i) {
    auto saved = app.run(
        "save_markdown_image",
        {{"documentPath", nullptr}, {"fileName", "p.png"}, {"bytes", Json::array({i})}, {"sourcePath", nullptr}});
    ASSERT_TRUE(saved.ok()) << saved.value;
    const std::string link = app.text_of(saved);
    EXPECT_TRUE(link.starts_with((app.drafts() / "assets/p-").string())) << link;
    EXPECT_EQ(test_support::read_file(link), std::string(1, static_cast<char>(i)));
    links.insert(link);
  }
  EXPECT_EQ(links.size(), 20u);
}

TEST(MarkdownImages, SaveForDocumentsAndDrafts) {
  MarkdownApp app;
  const fs::path doc = app.docs() / "report.md";
  test_support::write_file(doc, "# r");
  app.open(doc);
  // An empty byte array is accepted and writes a zero-length file. The link is relative to the
  // document's folder, under "report.assets/".
  auto empty = app.run(
      "save_markdown_image",
      {{"documentPath", doc.string()}, {"fileName", "chart.png"}, {"bytes", Json::array()}, {"sourcePath", nullptr}});
  ASSERT_TRUE(empty.ok()) << empty.value;
  EXPECT_TRUE(app.text_of(empty).starts_with("report.assets/chart-"));
  EXPECT_EQ(fs::file_size(app.docs() / app.text_of(empty)), 0u);
  // With no bytes key the optional argument is empty, which is refused, unlike an empty array.
  EXPECT_EQ(app.text_of(app.run("save_markdown_image", {{"documentPath", doc.string()}, {"fileName", "c.png"}})),
            "图片内容为空");
}

TEST(MarkdownLinks, ResolvesRelativeDocumentLinksInsideTheFolder) {
  MarkdownApp app;
  const fs::path notes = app.docs() / "notes";
  fs::create_directories(notes / "sub");
  for (const char* f : {"a.md", "b.md", "sub/c.md", "b.txt", "with space.md"}) test_support::write_file(notes / f, "x");
  test_support::write_file(app.docs() / "x.md", "outside");
  // link.md sits in the folder but is a symlink to a file outside it, and it is rejected like
  // "../x.md".
  fs::create_symlink(app.docs() / "x.md", notes / "link.md");
  const fs::path a = notes / "a.md";
  struct Case {
    const char* href;
    std::string want;  // a path, or the error text
  } cases[] = {
      {"b.md", (notes / "b.md").string()},
      {"./sub/c.md", (notes / "sub/c.md").string()},
      {"b.md#part", (notes / "b.md").string()},
      {"#part", a.string()},
      {"with%20space.md", (notes / "with space.md").string()},
      {"../x.md", "只支持当前目录中的 Markdown 文档链接"},
      {"link.md", "只支持当前目录中的 Markdown 文档链接"},
      {"missing.md", "链接指向的文档不存在"},
      {"b.txt", "只支持当前目录中的 Markdown 文档链接"},
      {"b.md?x=1", "只支持当前目录中的 Markdown 文档链接"},
      {"sub", "只支持当前目录中的 Markdown 文档链接"},
  };
  for (const auto& c : cases) {
    // Resolution is called directly with no grants, so only the path rules are checked here.
    auto r = commands::resolve_markdown_document_link(a, c.href);
    EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.href;
  }

  // The command: external addresses go to the desktop, relative ones need an open source.
  auto open_link = [&](Json source, const std::string& href) {
    return app.run("markdown_open_link", {{"sourcePath", source}, {"href", href}});
  };
  // Surrounding whitespace is trimmed and scheme and host are lowercased. The address is
  // normalised before opening, as opened() records: a trailing slash is added and the space
  // becomes %20.
  EXPECT_EQ(open_link(nullptr, "  https://example.com  ").value, nullptr);
  EXPECT_EQ(open_link(nullptr, "mailto:a@example.com").value, nullptr);
  EXPECT_EQ(open_link(nullptr, "HTTP://Example.com/a b").value, nullptr);
  EXPECT_EQ(app.shell().opened(), (std::vector<std::string>{"open:https://example.com/", "open:mailto:a@example.com",
                                                            "open:http://example.com/a%20b"}));
  EXPECT_EQ(app.text_of(open_link(nullptr, "ftp://example.com/x")), "不支持此链接类型");
  EXPECT_EQ(app.text_of(open_link(nullptr, "   ")), "文档链接无效");
  EXPECT_EQ(app.text_of(open_link(nullptr, "b.md")), "请先保存文档，再打开相对文档链接");
  // A saved source path that was never opened through the tool is refused with a different text
  // from a null source.
  EXPECT_EQ(app.text_of(open_link(a.string(), "b.md")), "请先通过 Markdown 工具打开源文档");
  app.open(a);
  // The link target is not granted until the command resolves it, and after that it is.
  EXPECT_FALSE(app.shell().fs_scope().is_allowed(notes / "b.md"));
  EXPECT_EQ(open_link(a.string(), "b.md").value, (notes / "b.md").string());
  EXPECT_TRUE(app.shell().fs_scope().is_allowed(notes / "b.md"));
}

}  // namespace
}  // namespace markdown_test
