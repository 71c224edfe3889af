#include "url/file_path.hpp"

#include <gtest/gtest.h>

namespace url {
namespace {

TEST(FileUrlToPath, Cases) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> want;
  };
  const Case kCases[] = {
      {"file:///home/u/a%20b.md", "/home/u/a b.md"},
      {"file://localhost/x", "/x"},
      {"file:///", "/"},
      {"file:///%C3%A9/", "/\xC3\xA9/"},
      {"file:///a/b#frag", "/a/b"},
      {"file://server/x", std::nullopt},
      {"http://localhost/x", std::nullopt},
      {"file:///a%2Fb", std::nullopt},
      {"file:///a%2f..%2fetc", std::nullopt},
      {"file:///a%00b", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u.ok()) << u.error();
    auto got = file_url_to_path(*u);
    EXPECT_EQ(got.ok() ? std::optional<std::string>(got->native()) : std::nullopt, c.want);
  }
}

TEST(PathToFileUrl, Cases) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> want;
  };
  const Case kCases[] = {
      {"/home/u/a b#1?%.md", "file:///home/u/a%20b%231%3F%25.md"},
      {"/", "file:///"},
      {"/a/./b//c", "file:///a/b/c"},
      {"/a/b/", "file:///a/b/"},
      {"/tmp/\xC3\xBC\\x", "file:///tmp/%C3%BC%5Cx"},
      {"relative/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto got = path_to_file_url(std::filesystem::path(c.path));
    EXPECT_EQ(got.ok() ? std::optional<std::string>(got->href()) : std::nullopt, c.want);
  }
}

TEST(PathToFileUrl, RoundTripsAwkwardNames) {
  for (std::string_view p : {"/tmp/a%2Fb", "/tmp/%2e%2e/x", "/tmp/a?b#c d", "/tmp/\xff\xfe", "/tmp/C:"}) {
    SCOPED_TRACE(p);
    auto u = path_to_file_url(std::filesystem::path(p));
    ASSERT_TRUE(u.ok());
    // Also through the text form, as the URL travels between components.
    auto reparsed = Url::parse(u->href());
    ASSERT_TRUE(reparsed.ok()) << reparsed.error();
    auto back = file_url_to_path(*reparsed);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->native(), p);
  }
}

TEST(PathToFileUrl, DocumentLinkResolvesBesideTheDocument) {
  auto base = path_to_file_url("/home/u/docs/read me.md");
  ASSERT_TRUE(base.ok());
  struct Case {
    std::string_view link;
    std::string_view want;
  };
  const Case kCases[] = {{"other.md", "/home/u/docs/other.md"},
                         {"./sub/x%20y.md#top", "/home/u/docs/sub/x y.md"},
                         {"../up.md", "/home/u/up.md"},
                         {"%2e%2e/up.md", "/home/u/up.md"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    auto resolved = Url::parse(c.link, &*base);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_EQ(resolved->scheme(), "file");
    auto path = file_url_to_path(*resolved);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path->native(), c.want);
  }
}

}  // namespace
}  // namespace url
