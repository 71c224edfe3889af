#include "url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace url {
namespace {

struct Case {
  std::string_view input;
  std::string_view base;                 // empty: no base
  std::optional<std::string_view> want;  // nullopt: must fail
};

void check_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input=" << c.input << " base=" << c.base);
    std::optional<Url> base;
    if (!c.base.empty()) {
      auto parsed = Url::parse(c.base);
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      base = *parsed;
    }
    auto got = Url::parse(c.input, base ? &*base : nullptr);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << got->href();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->href(), *c.want);
    // The serialisation must read back as itself.
    auto again = Url::parse(got->href());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->href(), got->href());
  }
}

TEST(UrlParse, NormalisesSpecialUrls) {
  const Case kCases[] = {
      {"HTTP://EXAMPLE.com:80/a/./b/../c", "", "http://example.com/a/c"},
      {"http://example.com", "", "http://example.com/"},
      {"https://example.com:443/", "", "https://example.com/"},
      {"https://example.com:8443/x", "", "https://example.com:8443/x"},
      {"ws://h:80/", "", "ws://h/"},
      {"wss://h:443/", "", "wss://h/"},
      {"ftp://h:21/", "", "ftp://h/"},
      {"http://h:443/", "", "http://h:443/"},
      {"http://h:00080/", "", "http://h/"},
      {"http://h:/", "", "http://h/"},
      {"http://h:0/", "", "http://h:0/"},
      {"http://h:65535/", "", "http://h:65535/"},
      {"http://h:65536/", "", std::nullopt},
      {"http://h:99999999999999999999/", "", std::nullopt},
      {"http://h:8a/", "", std::nullopt},
      {"  \t http://example.com/\n a \r\n ", "", "http://example.com/%20a"},
      {"ht\ttp://exa\nmple.com/", "", "http://example.com/"},
      {R"(http:\\example.com\a\b)", "", "http://example.com/a/b"},
      {"http:example.com/x", "", "http://example.com/x"},
      {"http:/example.com/", "", "http://example.com/"},
      {"http:///example.com/", "", "http://example.com/"},
      {"http://", "", std::nullopt},
      {"http:///", "", std::nullopt},
      {"http://ex%41mple.com/", "", "http://example.com/"},
      {"http://%zz/", "", std::nullopt},
      {"http://h/a/%2e/b/%2E%2e/c/.%2E", "", "http://h/a/"},
      {"http://h/%zz%41", "", "http://h/%zz%41"},
  };
  check_cases(kCases);
}

TEST(UrlParse, PercentEncodesEachComponent) {
  const Case kCases[] = {
      {"http://example.com/a b?c d#e f", "", "http://example.com/a%20b?c%20d#e%20f"},
      {R"(http://h/"<>`{}?"<>'`{}#"<>`{})", "", R"(http://h/%22%3C%3E%60%7B%7D?%22%3C%3E%27`{}#%22%3C%3E%60{})"},
      {"sc://h/?'", "", "sc://h/?'"},
      {"sc://h?a b", "", "sc://h?a%20b"},
      {"http://example.com/\xC3\xBC?\xC3\xBC#\xC3\xBC", "", "http://example.com/%C3%BC?%C3%BC#%C3%BC"},
      {"http://h/\x01\x7F", "", "http://h/%01%7F"},
      {"http://h/#a#b", "", "http://h/#a#b"},
      {"http://h/?a=b&c=d#", "", "http://h/?a=b&c=d#"},
      {"http://h/?", "", "http://h/?"},
  };
  check_cases(kCases);
}

TEST(UrlParse, Credentials) {
  const Case kCases[] = {
      {"http://user:pass@host/", "", "http://user:pass@host/"},
      {"http://user@host/", "", "http://user@host/"},
      {"http://:pass@host/", "", "http://:pass@host/"},
      {"http://user:@host/", "", "http://user@host/"},
      {"http://@host/", "", "http://host/"},
      {"http://us er:p@ss@host/", "", "http://us%20er:p%40ss@host/"},
      {"http://a:b:c@host/", "", "http://a:b%3Ac@host/"},
      {"http://user@/", "", std::nullopt},
      {"http://user:pw@:80/", "", std::nullopt},
  };
  check_cases(kCases);
}

TEST(UrlParse, Hosts) {
  const Case kCases[] = {
      {"http://exa mple.com/", "", std::nullopt},
      {"http://exa%20mple.com/", "", std::nullopt},
      {"http://a<b/", "", std::nullopt},
      {"http://a^b/", "", std::nullopt},
      {"http://a%25b/", "", std::nullopt},
      {"sc://a^b/", "", std::nullopt},
      {"sc://a%b/", "", "sc://a%b/"},
      {"sc://Host:1/p", "", "sc://Host:1/p"},
      {"sc://h\xC3\xA9/", "", "sc://h%C3%A9/"},
      // IPv4, including the forms that only look like names.
      {"http://192.168.0.1/", "", "http://192.168.0.1/"},
      {"http://0x7f.1/", "", "http://127.0.0.1/"},
      {"http://2130706433/", "", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "", "http://192.168.0.1/"},
      {"http://1.2.65535/", "", "http://1.2.255.255/"},
      {"http://4294967295/", "", "http://255.255.255.255/"},
      {"http://4294967296/", "", std::nullopt},
      {"http://1.2.3.4./", "", "http://1.2.3.4/"},
      {"http://1.2.3.4.5/", "", std::nullopt},
      {"http://256.0.0.1/", "", std::nullopt},
      {"http://1.2.3.256/", "", std::nullopt},
      {"http://foo.09/", "", std::nullopt},
      {"http://foo.1a/", "", "http://foo.1a/"},
      {"http://0x/", "", "http://0.0.0.0/"},
      {"sc://1.2.3/", "", "sc://1.2.3/"},
      // IPv6.
      {"http://[0:0:0:0:0:0:0:1]/", "", "http://[::1]/"},
      {"http://[::1.2.3.4]/", "", "http://[::102:304]/"},
      {"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
      {"http://[2001:DB8::0:1]/", "", "http://[2001:db8::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "", "http://[1::2:0:0:3:4]/"},
      {"http://[1:0:1:0:1:0:1:0]/", "", "http://[1:0:1:0:1:0:1:0]/"},
      {"http://[1:0:0:0:0:0:0:0]/", "", "http://[1::]/"},
      {"http://[::]/", "", "http://[::]/"},
      {"http://[::1]:8080/", "", "http://[::1]:8080/"},
      {"sc://[::1]/", "", "sc://[::1]/"},
      {"http://[1::2::3]/", "", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", std::nullopt},
      {"http://[1:2:3:4:5:6:7]/", "", std::nullopt},
      {"http://[::1.2.3]/", "", std::nullopt},
      {"http://[::1.2.3.04]/", "", std::nullopt},
      {"http://[g::1]/", "", std::nullopt},
      {"http://[::1/", "", std::nullopt},
      // Internationalised names.
      {"http://B\xC3\xBC"
       "cher.example/",
       "", "http://xn--bcher-kva.example/"},
      {"http://m\xC3\xBCnchen.de/", "", "http://xn--mnchen-3ya.de/"},
      {"http://ex%C3%A4mple.com/", "", "http://xn--exmple-cua.com/"},
      {"http://fa\xC3\x9F.de/", "", "http://xn--fa-hia.de/"},
      {"http://\xE2\x98\x83.net/", "", "http://xn--n3h.net/"},
      {"http://\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp/", "", "http://xn--wgv71a119e.jp/"},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "", "http://ex.com/"},  // fullwidth "EX"
      {"http://example\xE3\x80\x82"
       "com/",
       "", "http://example.com/"},  // ideographic full stop
      {"http://XN--BCHER-KVA.example/", "", "http://xn--bcher-kva.example/"},
      {"http://xn--/", "", std::nullopt},
      {"http://xn--a-/", "", std::nullopt},
      {"http://%ff/", "", std::nullopt},
  };
  check_cases(kCases);
}

TEST(UrlParse, NonSpecialAndOpaque) {
  const Case kCases[] = {
      {"mailto:Someone@Example.com", "", "mailto:Someone@Example.com"},
      {"MAILTO:x", "", "mailto:x"},
      {"data:text/plain,a b", "", "data:text/plain,a b"},
      {R"(sc:\a\b)", "", R"(sc:\a\b)"},
      {"sc://h/a/../b", "", "sc://h/b"},
      {"sc:/a/../b", "", "sc:/b"},
      {"web+demo:/.//not-a-host/", "", "web+demo:/.//not-a-host/"},
      {"foo://", "", "foo://"},
      {"example.com/path", "", std::nullopt},
      {"/a", "", std::nullopt},
      {"1http://h/", "", std::nullopt},
  };
  check_cases(kCases);
}

TEST(UrlParse, ResolvesAgainstBase) {
  constexpr std::string_view kBase = "http://a/b/c/d;p?q";
  constexpr std::string_view kDoc = "file:///home/u/docs/readme.md";
  const Case kCases[] = {
      {"g", kBase, "http://a/b/c/g"},
      {"./g", kBase, "http://a/b/c/g"},
      {"g/", kBase, "http://a/b/c/g/"},
      {"/g", kBase, "http://a/g"},
      {"//g", kBase, "http://g/"},
      {"?y", kBase, "http://a/b/c/d;p?y"},
      {"g?y", kBase, "http://a/b/c/g?y"},
      {"#s", kBase, "http://a/b/c/d;p?q#s"},
      {"", kBase, "http://a/b/c/d;p?q"},
      {".", kBase, "http://a/b/c/"},
      {"..", kBase, "http://a/b/"},
      {"../g", kBase, "http://a/b/g"},
      {"../../../../g", kBase, "http://a/g"},
      {"g;x=1/../y", kBase, "http://a/b/c/y"},
      {"%2e%2E/g", kBase, "http://a/b/g"},
      {R"(\g)", kBase, "http://a/g"},
      {"http:g", kBase, "http://a/b/c/g"},
      {"https:g", kBase, "https://g/"},
      {"y", "mailto:x", std::nullopt},
      {"#f", "mailto:x", "mailto:x#f"},
      {"other.md", kDoc, "file:///home/u/docs/other.md"},
      {"sub/x%20y.md#top", kDoc, "file:///home/u/docs/sub/x%20y.md#top"},
      {"a b.md", kDoc, "file:///home/u/docs/a%20b.md"},
      {"../x.md", kDoc, "file:///home/u/x.md"},
      {"/etc/passwd", kDoc, "file:///etc/passwd"},
      {"?q", kDoc, "file:///home/u/docs/readme.md?q"},
  };
  check_cases(kCases);
}

TEST(UrlParse, FileUrls) {
  const Case kCases[] = {
      {"file:///home/u/x", "", "file:///home/u/x"},
      {"file://localhost/etc/hosts", "", "file:///etc/hosts"},
      {"file://Server/share", "", "file://server/share"},
      {"file:/a/b", "", "file:///a/b"},
      {"file:a", "", "file:///a"},
      {"FILE:///x/../../y", "", "file:///y"},
      {"file:///C:/x", "", "file:///C:/x"},
      {"file://C|/x", "", "file:///C:/x"},
      {"file:///C|/../..", "", "file:///C:/"},
      {"file://user@host/", "", std::nullopt},
      {"file://h:80/", "", std::nullopt},
  };
  check_cases(kCases);
}

TEST(UrlAccessors, PartsForAnHttpClient) {
  auto u = Url::parse("https://u:p@[::1]:8443/a/b?x=1#f");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "u");
  EXPECT_EQ(u->password(), "p");
  EXPECT_EQ(u->host().kind, HostKind::kIpv6);
  EXPECT_EQ(u->host_str(), "[::1]");
  EXPECT_EQ(u->host_for_connect(), "::1");
  EXPECT_EQ(u->host_and_port(), "[::1]:8443");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->port_or_default(), 8443);
  EXPECT_EQ(u->pathname(), "/a/b");
  EXPECT_EQ(u->search(), "?x=1");
  EXPECT_EQ(u->hash(), "#f");
  EXPECT_EQ(u->path_and_query(), "/a/b?x=1");

  struct PortCase {
    std::string_view in;
    std::optional<std::uint16_t> port;
    std::string_view host_and_port;
  };
  const PortCase kPorts[] = {{"http://Example.com", 80, "example.com"},
                             {"https://h:443/", 443, "h"},
                             {"ftp://h/", 21, "h"},
                             {"ws://h:81/", 81, "h:81"},
                             {"sc://h/", std::nullopt, "h"}};
  for (const auto& c : kPorts) {
    SCOPED_TRACE(c.in);
    auto p = Url::parse(c.in);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->port_or_default(), c.port);
    EXPECT_EQ(p->host_and_port(), c.host_and_port);
  }

  auto empty_query = Url::parse("http://h/a?");
  ASSERT_TRUE(empty_query.ok());
  EXPECT_EQ(empty_query->path_and_query(), "/a?");
  EXPECT_EQ(empty_query->search(), "");

  auto mailto = Url::parse("mailto:a@b");
  ASSERT_TRUE(mailto.ok());
  EXPECT_TRUE(mailto->has_opaque_path());
  EXPECT_FALSE(mailto->has_host());
  EXPECT_EQ(mailto->pathname(), "a@b");
}

TEST(UrlAppendQuery, JoinsFormEncodedPairs) {
  struct QCase {
    std::string_view in;
    std::vector<FormPair> pairs;
    std::string_view want_href, want_target;
  };
  const QCase kCases[] = {
      {"http://h/a?x=1", {{"k", "a b"}}, "http://h/a?x=1&k=a+b", "/a?x=1&k=a+b"},
      {"http://h/a", {}, "http://h/a?", "/a?"},
      {"http://h/a?", {{"k", "v"}, {"k", ""}}, "http://h/a?k=v&k=", "/a?k=v&k="},
      {"http://h/a#f",
       {{"\xC3\xA9", "*-._~!&="}},
       "http://h/a?%C3%A9=*-._%7E%21%26%3D#f",
       "/a?%C3%A9=*-._%7E%21%26%3D"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u.ok());
    u->append_query_pairs(c.pairs);
    EXPECT_EQ(u->href(), c.want_href);
    EXPECT_EQ(u->path_and_query(), c.want_target);
  }
}

TEST(UrlSetFragment, EncodesAndRemoves) {
  auto u = Url::parse("http://h/a#old");
  ASSERT_TRUE(u.ok());
  u->set_fragment("#new frag");
  EXPECT_EQ(u->href(), "http://h/a#new%20frag");
  u->set_fragment(std::nullopt);
  EXPECT_EQ(u->href(), "http://h/a");
}

}  // namespace
}  // namespace url
