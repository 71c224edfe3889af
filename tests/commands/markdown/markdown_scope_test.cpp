// What the interface may reach through the file-system scope at start and after the
// Markdown commands admitted documents.

#include <gtest/gtest.h>

#include "commands/markdown/markdown_harness.hpp"
#include "webui/file_calls.hpp"

namespace markdown_test {
namespace {

// Builds the situation the scope has to hold against: app files beside the drafts folder, and
// symlinks inside drafts that lead to them.
TEST(MarkdownScope, StartScopeHoldsTheDraftsFolderAndNoAppFile) {
  MarkdownApp app;
  const fs::path data = app.data_dir();
  const fs::path drafts = app.drafts();
  fs::create_directories(drafts / "assets");
  fs::create_directories(data / "api-client");
  // These app files get content, so any read or write through the scope would be visible.
  for (const auto& f : {data / "kavo-velto.db", data / "network-capture-ca.key", data / "api-client/workspace.json"}) {
    test_support::write_file(f, "secret");
  }
  // Links planted inside the drafts folder that lead to the app's own files.
  fs::create_symlink(data / "kavo-velto.db", drafts / "db.md");
  // Links the whole data folder into drafts. Paths through up can reach the app files, and through
  // up/markdown-drafts they reach the drafts folder again.
  fs::create_symlink(data, drafts / "up");
  fs::create_symlink(data / "network-capture-ca.key", drafts / "assets/key.png");
  // A picked document that is itself a link stays usable.
  fs::create_directories(app.docs() / "real");
  test_support::write_file(app.docs() / "real/a.md", "# a");
  // docs/a.md is a link to real/a.md. Picking the link admits the link path and its resolved
  // target, but no sibling of the target.
  fs::create_symlink(app.docs() / "real/a.md", app.docs() / "a.md");
  app.pick(app.docs() / "a.md");

  const std::string d = data.string();
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {d + "/markdown-drafts/0123456789abcdef0123456789abcdef.md", true},
      {d + "/markdown-drafts/assets/x-1.png", true},
      {d + "/markdown-drafts//./assets/x-1.png", true},
      {d + "/kavo-velto.db", false},
      {d + "/network-capture-ca.key", false},
      {d + "/api-client/workspace.json", false},
      {d, false},
      {d + "/markdown-drafts/../kavo-velto.db", false},
      {d + "/markdown-drafts/../markdown-drafts/x.md", false},
      {d + "/markdown-drafts/assets/../../network-capture-ca.key", false},
      {"markdown-drafts/x.md", false},
      {d + "/markdown-drafts/db.md", false},
      {d + "/markdown-drafts/up/kavo-velto.db", false},
      {d + "/markdown-drafts/up/markdown-drafts/x.md", true},  // leads back inside
      {d + "/markdown-drafts/assets/key.png", false},
      {(app.docs() / "a.md").string(), true},
      {(app.docs() / "real/a.md").string(), true},
      {(app.docs() / "real/b.md").string(), false},
  };
  // A path is judged by where it leads. Doubled slashes and . are tolerated, drafts paths need not
  // exist, and a relative path is refused. Every .. case is refused, even one that ends back in
  // drafts. A link counts by its target, so up/markdown-drafts/x.md passes while db.md and
  // assets/key.png do not.
  for (const auto& c : cases) EXPECT_EQ(app.shell().fs_scope().is_allowed(c.path), c.allowed) << c.path;

  // The commands that take a path from the interface answer the same.
  for (const std::string& path : {d + "/markdown-drafts/../x.md", d + "/markdown-drafts/db.md", d + "/x.md"}) {
    // With expected null and overwrite true the write is unconditional, so only the scope check
    // stands between this call and the file.
    auto w =
        app.run("markdown_write_file", {{"path", path}, {"expected", nullptr}, {"body", "x"}, {"overwrite", true}});
    EXPECT_EQ(app.text_of(w), "请通过文件对话框选择 Markdown 文件") << path;
    auto r = app.run("remember_markdown_open_file", {{"path", path}});
    EXPECT_EQ(app.text_of(r), "请通过文件对话框选择 Markdown 文件") << path;
  }
  // The app file keeps its content and no x.md appears in the data folder, so neither refused
  // command touched the disk.
  EXPECT_EQ(test_support::read_file(data / "kavo-velto.db"), "secret");
  EXPECT_FALSE(fs::exists(data / "x.md"));
}

// The interface's own file functions read what the scope allows and nothing else.
TEST(MarkdownScope, InterfaceFileFunctionsReadOnlyWhatTheScopeAllows) {
  MarkdownApp app;
  const fs::path data = app.data_dir();
  fs::create_directories(app.drafts());
  test_support::write_file(data / "network-capture-ca.key", "KEY");
  test_support::write_file(data / "kavo-velto.db.extra", "DB");
  const std::string id(32, 'a');
  // The draft is saved through the command, so its file lands where the drafts scope admits it.
  ASSERT_TRUE(app.run("save_markdown_draft", {{"draftId", id}, {"title", "t"}, {"body", "draft body"}}).ok());
  // A link inside drafts with a .md name that leads to the key file.
  fs::create_symlink(data / "network-capture-ca.key", app.drafts() / "key.md");

  // Calls the interface file handler directly and keeps the outcome and value its callback
  // reports. The initial kRejected shows if the callback never ran.
  auto read = [&](std::string_view call, const std::string& path) {
    std::pair<lib::Outcome, Json> answer{lib::Outcome::kRejected, nullptr};
    webui::handle_file_call(app.shell(), lib::Invocation{std::string(call), Json{{"path", path}}, "tool-markdown",
                                                         [&](lib::Outcome o, Json v) {
                                                           answer = {o, std::move(v)};
                                                         }});
    return answer;
  };
  auto draft = read(webui::kReadTextFileCall, (app.drafts() / (id + ".md")).string());
  EXPECT_EQ(draft.second, "draft body");
  // Covers an app file, a missing file, a name that only shares the database file's prefix, a link
  // in drafts and a .. escape. Both read calls refuse each path with an error naming it exactly as
  // given.
  for (const std::string& p : {(data / "network-capture-ca.key").string(), (data / "kavo-velto.db").string(),
                               (data / "kavo-velto.db.extra").string(), (app.drafts() / "key.md").string(),
                               (app.drafts() / "../network-capture-ca.key").string()}) {
    for (auto call : {webui::kReadTextFileCall, webui::kReadFileCall}) {
      auto a = read(call, p);
      EXPECT_EQ(a.first, lib::Outcome::kError) << call << " " << p;
      EXPECT_EQ(a.second, "forbidden path: " + p);
    }
  }
  // An image pasted into a draft reads back as Base64.
  auto saved = app.run(
      "save_markdown_image",
      {{"documentPath", nullptr}, {"fileName", "p.png"}, {"bytes", Json::array({0, 255})}, {"sourcePath", nullptr}});
  ASSERT_TRUE(saved.ok()) << saved.value;
  // The bytes 0 and 255 read back as AP8=, and the path the save command returns is accepted by
  // the read call, so saved draft images can be previewed.
  EXPECT_EQ(read(webui::kReadFileCall, app.text_of(saved)).second, "AP8=");
}

TEST(MarkdownScope, ImageAndSourcePathsMustBeAdmitted) {
  MarkdownApp app;
  const fs::path data = app.data_dir();
  test_support::write_file(data / "network-capture-ca.key", "KEY");
  const fs::path doc = app.docs() / "report.md";
  test_support::write_file(doc, "# r");

  Json args = {
      {"documentPath", doc.string()}, {"fileName", "a.png"}, {"bytes", Json::array({1})}, {"sourcePath", nullptr}};
  // The document exists but was never opened, so the image is refused and no report.assets folder
  // is created.
  EXPECT_EQ(app.text_of(app.run("save_markdown_image", args)), "请先打开当前文件");
  EXPECT_FALSE(fs::exists(app.docs() / "report.assets"));

  // The CA key as the image to copy into a draft: refused, nothing read or written.
  Json steal = {{"documentPath", nullptr},
                {"fileName", "k.png"},
                {"bytes", nullptr},
                {"sourcePath", (data / "network-capture-ca.key").string()}};
  // An image path the user never picked is refused whether it is given directly or through a ..
  // from the drafts folder.
  EXPECT_EQ(app.text_of(app.run("save_markdown_image", steal)), "请通过文件对话框选择图片");
  steal["sourcePath"] = (app.drafts() / "../network-capture-ca.key").string();
  EXPECT_EQ(app.text_of(app.run("save_markdown_image", steal)), "请通过文件对话框选择图片");

  app.open(doc);
  // Once the document is open, the same arguments save into report.assets under a name starting
  // with a-. The rest of the name is not pinned.
  auto saved = app.run("save_markdown_image", args);
  ASSERT_TRUE(saved.ok()) << saved.value;
  EXPECT_TRUE(app.text_of(saved).starts_with("report.assets/a-"));
  // The image folder of an open document is readable for the preview.
  EXPECT_TRUE(app.shell().fs_scope().is_allowed(app.docs() / app.text_of(saved)));

  // A picked image may be copied.
  test_support::write_file(app.docs() / "photo.jpg", "JPEG");
  // Picking the photo admits it as a copy source. bytes is null because the content is read from
  // sourcePath.
  app.pick(app.docs() / "photo.jpg");
  Json copy = {{"documentPath", doc.string()},
               {"fileName", "photo.jpg"},
               {"bytes", nullptr},
               {"sourcePath", (app.docs() / "photo.jpg").string()}};
  auto copied = app.run("save_markdown_image", copy);
  ASSERT_TRUE(copied.ok()) << copied.value;
  EXPECT_EQ(test_support::read_file(app.docs() / app.text_of(copied)), "JPEG");
}

}  // namespace
}  // namespace markdown_test
