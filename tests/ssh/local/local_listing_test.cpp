// The local pane's listing: order, pages, the cap, skipped names, and the path rule.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ssh/local/local_listing.hpp"
#include "support/temp_dir.hpp"

namespace ssh::local {
namespace {

namespace fs = std::filesystem;

// Creates or truncates p and fills it with size bytes of 'x'.
void touch(const fs::path& p, std::size_t size = 0) { std::ofstream(p) << std::string(size, 'x'); }

std::vector<std::string> names_of(const LocalDirectoryPage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.entries) out.push_back(e.name);
  return out;
}

// Folders come first, then files, each ordered by lower-cased name. 'b' precedes 'Z', 'A' lands
// before 'a', and 'Éa' sorts after every ASCII name. The symlink to a folder is listed among the
// files, with kind symlink and a null size. Folders also report a null size.
TEST(LocalListing, FoldersFirstThenLowerCaseNamesAndEntryFields) {
  test_support::TempDir dir;
  fs::create_directory(dir.path() / "b");
  fs::create_directory(dir.path() / "Z");
  touch(dir.path() / "a");
  touch(dir.path() / "A", 12);
  touch(dir.path() / "Éa");
  touch(dir.path() / "ab");
  fs::create_directory_symlink(dir.path() / "b", dir.path() / "link");
  touch(dir.path() / std::string("bad-\xff"));  // not UTF-8: left out, not counted
  auto page = list_directory(dir.path(), std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(names_of(*page), (std::vector<std::string>{"b", "Z", "A", "a", "ab", "link", "Éa"}));
  EXPECT_EQ(page->canonical_path, fs::canonical(dir.path()).string());
  EXPECT_FALSE(page->capped);
  EXPECT_FALSE(page->next_cursor);
  util::Json a = page->entries[2].to_json();
  EXPECT_EQ(a["kind"], "file");
  EXPECT_EQ(a["size"], 12);
  // Modification times carry a UTC offset.
  EXPECT_TRUE(a["modified_at"].get<std::string>().ends_with("+00:00"));
  util::Json link = page->entries[5].to_json();
  EXPECT_EQ(link["kind"], "symlink");
  EXPECT_TRUE(link["size"].is_null());
  EXPECT_EQ(page->entries[0].to_json()["size"], nullptr);
  // canonical_path is the first key in the page's JSON.
  EXPECT_EQ(page->to_json().begin().key(), "canonical_path");

  // A path to a file gives NotDirectory; a missing path gives a plain Io error.
  EXPECT_EQ(list_directory(dir.path() / "a", std::nullopt).error(), LocalError::NotDirectory);
  EXPECT_EQ(list_directory(dir.path() / "missing", std::nullopt).error(), LocalError::Io);
}

// With 450 files a page holds 200 entries, and the cursor is an offset. next_cursor is the offset
// plus 200 while entries remain, and an offset equal to the count gives an empty last page.
// Anything beyond the count, or past 10000, is StaleCursor.
TEST(LocalListing, PagesAndStaleOffsets) {
  test_support::TempDir dir;
  for (int i = 0; i < 450; ++i) touch(dir.path() / ("f" + std::to_string(1000 + i)));
  struct Case {
    std::optional<std::uint64_t> cursor;
    std::size_t entries;
    std::optional<std::uint64_t> next;
  };
  for (const Case& c :
       std::vector<Case>{{std::nullopt, 200, 200}, {200, 200, 400}, {400, 50, std::nullopt}, {450, 0, std::nullopt}}) {
    auto page = list_directory(dir.path(), c.cursor);
    ASSERT_TRUE(page) << c.cursor.value_or(0);
    EXPECT_EQ(page->entries.size(), c.entries);
    EXPECT_EQ(page->next_cursor, c.next);
  }
  // Names f1000 to f1449 sort in numeric order, so offset 400 starts at f1400.
  EXPECT_EQ(list_directory(dir.path(), 400)->entries.front().name, "f1400");
  EXPECT_EQ(list_directory(dir.path(), 451).error(), LocalError::StaleCursor);
  EXPECT_EQ(list_directory(dir.path(), 10001).error(), LocalError::StaleCursor);
}

// Exactly 10000 entries fit without capping. At 10001 the listing is marked capped and offset
// 10000 is empty, so only the first 10000 are kept.
TEST(LocalListing, TheCapKeepsTenThousand) {
  test_support::TempDir dir;
  for (int i = 0; i < 10000; ++i) touch(dir.path() / std::to_string(i));
  auto exact = list_directory(dir.path(), 9800);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->capped);
  EXPECT_EQ(exact->entries.size(), 200u);
  EXPECT_FALSE(exact->next_cursor);
  touch(dir.path() / "one-more");
  auto capped = list_directory(dir.path(), 10000);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->capped);
  EXPECT_TRUE(capped->entries.empty());
}

// Nothing, an empty string or '~' gives home, and the '~/' and '~\' prefixes join the rest onto
// home. '~user' is taken literally, and '~' with no home gives nullopt.
TEST(LocalListing, PathRule) {
  const fs::path home = "/home/u";
  EXPECT_EQ(resolve_local_path(std::nullopt, home), home);
  EXPECT_EQ(resolve_local_path("", home), home);
  EXPECT_EQ(resolve_local_path("~", home), home);
  EXPECT_EQ(resolve_local_path("~/a/b", home), home / "a/b");
  EXPECT_EQ(resolve_local_path("~\\a", home), home / "a");
  EXPECT_EQ(resolve_local_path("/srv", home), fs::path("/srv"));
  EXPECT_EQ(resolve_local_path("~user", home), fs::path("~user"));
  EXPECT_EQ(resolve_local_path("~", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ssh::local
