#include "url/host.hpp"

#include <gtest/gtest.h>

#include "url/idna.hpp"

namespace url {
namespace {

TEST(Ipv6, CompressesLongestFirstRun) {
  struct Case {
    Ipv6Address in;
    std::string_view want;
  };
  const Case kCases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{1, 0, 2, 0, 0, 0, 3, 0}, "1:0:2::3:0"},
      {{0xABCD, 0, 1, 2, 3, 4, 5, 6}, "abcd:0:1:2:3:4:5:6"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:102:304"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(serialize_ipv6(c.in), c.want);
    auto back = parse_ipv6(c.want);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Ipv4, NumberForms) {
  struct Case {
    std::string_view in;
    std::optional<std::uint32_t> want;
  };
  const Case kCases[] = {
      {"127.0.0.1", 0x7f000001},
      {"0x7F.0.0.1", 0x7f000001},
      {"0177.1", 0x7f000001},
      {"127.1", 0x7f000001},
      {"0x", 0},
      {"1.2.3.4.", 0x01020304},
      {"1..2", std::nullopt},
      {"08", std::nullopt},
      {"1.2.3.0x100", std::nullopt},
      {"0x100000000", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = parse_ipv4(c.in);
    EXPECT_EQ(got.ok() ? std::optional<std::uint32_t>(*got) : std::nullopt, c.want);
  }
}

TEST(Punycode, KnownLabelsBothWays) {
  struct Case {
    std::u32string_view label;
    std::string_view encoded;
  };
  const Case kCases[] = {
      {U"b\u00fccher", "bcher-kva"},         {U"m\u00fcnchen", "mnchen-3ya"}, {U"\u2603", "n3h"},
      {U"\u65e5\u672c\u8a9e", "wgv71a119e"}, {U"\u4f8b\u3048", "r8jz45g"},    {U"\u30c6\u30b9\u30c8", "zckzah"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.encoded);
    auto enc = punycode_encode(c.label);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, c.encoded);
    auto dec = punycode_decode(c.encoded);
    ASSERT_TRUE(dec.ok()) << dec.error();
    EXPECT_EQ(*dec, c.label);
  }
  EXPECT_FALSE(punycode_decode("bcher-kv!").ok());
  EXPECT_FALSE(punycode_decode("99999999999").ok());
  EXPECT_FALSE(punycode_encode(std::u32string(1, char32_t{0xD800})).ok());
}

TEST(DomainToAscii, MixedLabels) {
  auto got = domain_to_ascii("\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "xn--r8jz45g.xn--zckzah");
  EXPECT_EQ(*domain_to_ascii("WWW.Example.COM"), "www.example.com");
  EXPECT_FALSE(domain_to_ascii("").ok());
  EXPECT_FALSE(domain_to_ascii("a\xC3").ok());
}

}  // namespace
}  // namespace url
