/*
 * Exercises the Markdown move command through MarkdownApp, which opens documents, picks targets
 * and dispatches commands by name. MoveFixture lays out a document in folder a with a sibling
 * doc.assets folder holding one image, opens that document and picks b/new.md, so every test
 * starts from a legal move. Both the open and the pick are needed, because the command refuses an
 * unopened source and an unpicked target. The tests cover the move with link rewriting and each
 * refusal leaving the disk as it was. They also cover the rollback when the open-files list cannot
 * be written, and concurrent moves onto one name, where none may replace a file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/markdown/markdown_harness.hpp"
#include "commands/markdown/markdown_move.hpp"
#include "commands/markdown/markdown_paths.hpp"

namespace markdown_test {
namespace {

// The document refers to the image folder in three forms, and only the Markdown image link is
// rewritten. The bare path and the ./-prefixed link come back unchanged, as the first test's want
// string shows.
constexpr const char* kDoc = "# Doc\n![x](doc.assets/x.png) doc.assets/x.png [y](./doc.assets/y.png)\n";

struct MoveFixture {
  MarkdownApp app;
  fs::path a = app.docs() / "a";
  fs::path b = app.docs() / "b";
  fs::path doc = a / "doc.md";
  fs::path target = b / "new.md";

  MoveFixture() {
    fs::create_directories(a / "doc.assets");
    fs::create_directories(b);
    test_support::write_file(doc, kDoc);
    test_support::write_file(a / "doc.assets/x.png", "PNG");
    // Opening registers the source as an open file and picking grants the target. The refusal
    // cases below show that the command needs both.
    app.open(doc);
    app.pick(target);
  }
  // expected is the text the caller last saw. When it differs from the file on disk, the command
  // answers null and nothing moves, as the edited-text case shows.
  Answer move(const std::string& expected = kDoc) {
    return app.run("markdown_move_file",
                   {{"sourcePath", doc.string()}, {"targetPath", target.string()}, {"expected", expected}});
  }
  // Checks the source text, its image and the absence of the target image, so a refusal that moved
  // only part of the folder would show here.
  void expect_unmoved() {
    EXPECT_EQ(test_support::read_file(doc), kDoc);
    EXPECT_TRUE(fs::exists(a / "doc.assets/x.png"));
    EXPECT_FALSE(fs::exists(b / "new.assets/x.png"));
  }
};

TEST(MarkdownMove, CarriesTheImageFolderAndRewritesItsLinks) {
  MoveFixture f;
  auto moved = f.move();
  ASSERT_TRUE(moved.ok()) << moved.value;
  const std::string want = "# Doc\n![x](new.assets/x.png) doc.assets/x.png [y](./doc.assets/y.png)\n";
  EXPECT_EQ(moved.value, want);
  EXPECT_EQ(test_support::read_file(f.target), want);
  // The image folder follows the document's stem: doc.assets becomes new.assets, and the bytes
  // arrive unchanged.
  EXPECT_EQ(test_support::read_file(f.b / "new.assets/x.png"), "PNG");
  EXPECT_FALSE(fs::exists(f.doc));
  EXPECT_FALSE(fs::exists(f.a / "doc.assets"));
  // The open-files list now holds only the target, so the move replaced the source's entry and did
  // not add a second one.
  auto list = f.app.run("list_markdown_open_files");
  EXPECT_EQ(list.value, Json::array({f.target.string()}));

  // Another extension keeps the folder name: nothing moves but the file.
  const fs::path renamed = f.b / "new.markdown";
  // Each target has to be picked before a move, and new.markdown was not picked yet.
  f.app.pick(renamed);
  auto again = f.app.run("markdown_move_file",
                         {{"sourcePath", f.target.string()}, {"targetPath", renamed.string()}, {"expected", want}});
  // new.markdown has the same stem as new.md, so new.assets stays where it is and the body comes
  // back as it was.
  EXPECT_EQ(again.value, want);
  EXPECT_TRUE(fs::exists(f.b / "new.assets/x.png"));
}

TEST(MarkdownMove, RefusesWhatWouldReplaceAnythingOrLoseAnEdit) {
  {
    MoveFixture f;
    // An existing file at the target is refused, not overwritten. The concurrent test shows the
    // same text when the source has already gone.
    test_support::write_file(f.target, "someone else's");
    EXPECT_EQ(f.app.text_of(f.move()), "源文件不存在或目标文件已存在");
    EXPECT_EQ(test_support::read_file(f.target), "someone else's");
    f.expect_unmoved();
  }
  {
    MoveFixture f;
    // An existing new.assets folder, even an empty one, refuses the move before the document
    // moves, so the target file is never created.
    fs::create_directories(f.b / "new.assets");
    EXPECT_EQ(f.app.text_of(f.move()), "目标资源目录已存在，请换一个文件名");
    f.expect_unmoved();
    EXPECT_FALSE(fs::exists(f.target));
  }
  {
    MoveFixture f;
    std::string edited = kDoc;
    // Replacing the final line feed makes expected differ from disk. The answer is null rather
    // than an error, and nothing moves.
    edited.back() = '!';
    EXPECT_EQ(f.move(edited).value, nullptr);
    f.expect_unmoved();
  }
  {
    MoveFixture f;
    // The folder of this target exists, but the target was never picked, so the move is refused.
    EXPECT_EQ(f.app.text_of(f.app.run("markdown_move_file", {{"sourcePath", f.doc.string()},
                                                             {"targetPath", (f.b / "unpicked.md").string()},
                                                             {"expected", kDoc}})),
              "请选择其他 Markdown 文件位置");
    f.app.pick(f.b / "other.md");
    // closed.md exists and other.md is picked, so the only unmet condition is that the source was
    // never opened.
    test_support::write_file(f.a / "closed.md", "x");
    EXPECT_EQ(f.app.text_of(f.app.run("markdown_move_file", {{"sourcePath", (f.a / "closed.md").string()},
                                                             {"targetPath", (f.b / "other.md").string()},
                                                             {"expected", "x"}})),
              "请先打开源文件");
  }
}

// The open-files list cannot follow: the document and its folder go back.
TEST(MarkdownMove, AFailedListWriteUndoesTheMove) {
  MoveFixture f;
  // The list file lives in the drafts folder. Its bytes are captured so the test can show that the
  // rollback left it exactly as before.
  const fs::path list = f.app.drafts() / "open-files.json";
  const std::string list_before = test_support::read_file(list);
  // The list writer is a parameter of markdown_move_file, and this one fails every call. Its
  // message is appended to the command's error text.
  auto failing = [](const fs::path&, const std::vector<std::string>&) -> util::Status {
    return util::err("disk full");
  };
  // Called directly rather than through app.run so the writer can be passed in. f.app.shell()
  // carries the open and pick the fixture made.
  auto moved = commands::markdown_move_file(f.app.shell(), f.doc.string(), f.target.string(), kDoc, failing);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "文件列表更新失败，移动已撤销：disk full");
  f.expect_unmoved();
  EXPECT_FALSE(fs::exists(f.target));
  EXPECT_EQ(test_support::read_file(list), list_before);
}

// Many moves onto one free name at once: one wins, no one's file is replaced or lost.
TEST(MarkdownMove, ConcurrentMovesOntoOneNameNeverReplace) {
  // move_markdown_file_in takes no shell, so these bare sources need no open or pick step and have
  // no image folders.
  test_support::TempDir tmp;
  const fs::path target = tmp.path() / "target.md";
  // Twenty rounds make a lost race more likely to show. Each round clears the target and its
  // assets folder and uses fresh source names, so rounds share no files.
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(target);
    fs::remove_all(tmp.path() / "target.assets");
    constexpr int kMovers = 8;
    std::vector<fs::path> sources;
    for (int i = 0; i < kMovers; ++i) {
      sources.push_back(tmp.path() / ("s" + std::to_string(round) + "-" + std::to_string(i) + ".md"));
      test_support::write_file(sources.back(), "body " + std::to_string(i));
    }
    // Each thread counts itself in and spins until all eight have started, so the moves begin as
    // close together as the scheduler allows.
    std::atomic<int> ready{0};
    // Every slot starts as a success holding an empty optional. A slot counts as a winner only
    // once its thread stores a success that holds a text.
    std::vector<util::Result<std::optional<std::string>>> results(kMovers, std::optional<std::string>());
    std::vector<std::thread> threads;
    for (int i = 0; i < kMovers; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kMovers) {
        }
        results[i] = commands::move_markdown_file_in(sources[i], target, "body " + std::to_string(i));
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    for (int i = 0; i < kMovers; ++i) {
      // A winner must find its own body in the target, and its source must be gone.
      if (results[i] && *results[i]) {
        ++winners;
        EXPECT_EQ(test_support::read_file(target), "body " + std::to_string(i));
        EXPECT_FALSE(fs::exists(sources[i]));
      } else {
        // Any other result must be an error carrying the existing-target refusal, with the source
        // left untouched. A success holding no text fails here.
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error(), "源文件不存在或目标文件已存在");
        EXPECT_EQ(test_support::read_file(sources[i]), "body " + std::to_string(i)) << "a loser keeps its file";
      }
    }
    // Exactly one of the eight moves wins in each round.
    EXPECT_EQ(winners, 1);
  }
}

TEST(MarkdownImages, PrepareCopiesLinkedImagesIntoTheTargetsFolder) {
  MoveFixture f;
  fs::create_directories(f.app.drafts() / "assets");
  // This draft image sits in the drafts assets folder, outside the document's folder, and is
  // referred to by its absolute path.
  test_support::write_file(f.app.drafts() / "assets/d-1.png", "DRAFT");
  fs::create_directories(f.a / "doc.assets/sub");
  // A nested image that exists but is not copied, as the missing new.assets/b.png shows below.
  test_support::write_file(f.a / "doc.assets/sub/b.png", "B");
  const std::string drafts_image = (f.app.drafts() / "assets/d-1.png").string();
  auto prep = [&](Json source, std::vector<std::string> hrefs) {
    return f.app.run("markdown_prepare_images",
                     {{"sourcePath", source}, {"targetPath", f.target.string()}, {"hrefs", hrefs}});
  };
  // Of five hrefs only two are mapped: the plain doc.assets/x.png and the absolute drafts image.
  // The nested path, the https URL and the ./-prefixed form give no entry, so the answer lists
  // only copied images, each with its original href and its new relative path.
  auto mapped = prep(f.doc.string(), {"doc.assets/x.png", "doc.assets/sub/b.png", "https://e.com/x.png",
                                      "./doc.assets/x.png", drafts_image});
  ASSERT_TRUE(mapped.ok()) << mapped.value;
  EXPECT_EQ(mapped.value, Json::parse(R"([{"source":"doc.assets/x.png","target":"new.assets/x.png"},
                                          {"source":")" +
                                      drafts_image + R"(","target":"new.assets/d-1.png"}])"));
  EXPECT_EQ(test_support::read_file(f.b / "new.assets/x.png"), "PNG");
  EXPECT_EQ(test_support::read_file(f.b / "new.assets/d-1.png"), "DRAFT");
  EXPECT_FALSE(fs::exists(f.b / "new.assets/b.png"));

  // Same bytes are reused; different bytes stop.
  EXPECT_TRUE(prep(f.doc.string(), {"doc.assets/x.png"}).ok());
  // Gives the copied image other bytes, so the next prepare finds a conflict. The error text names
  // the full target path.
  test_support::write_file(f.b / "new.assets/x.png", "OTHER");
  EXPECT_EQ(f.app.text_of(prep(f.doc.string(), {"doc.assets/x.png"})),
            "目标图片已存在且内容不同：" + (f.b / "new.assets/x.png").string());
  // A null sourcePath is accepted for a drafts href, and a drafts image that is missing is
  // reported with its path.
  EXPECT_EQ(f.app.text_of(prep(nullptr, {(f.app.drafts() / "assets/missing.png").string()})),
            "图片不存在：" + (f.app.drafts() / "assets/missing.png").string());
  // A request with 201 hrefs is refused as a whole as invalid, before any href is looked at.
  EXPECT_EQ(f.app.text_of(prep(nullptr, std::vector<std::string>(201, "x"))), "图片资源请求无效");
}

}  // namespace
}  // namespace markdown_test
