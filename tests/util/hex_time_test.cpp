#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/hex.hpp"
#include "util/time.hpp"

namespace {

TEST(FromHex, DecodesEitherCaseAndNamesTheFirstBadByte) {
  struct Case {
    std::string_view in;
    std::string want;  // hex of the bytes (lower case), or "error: <text>"
  };
  const Case kCases[] = {
      {"", ""},
      {"00ff7A", "00ff7a"},
      {"ABCDEF", "abcdef"},
      {"abc", "error: Odd number of digits"},
      {"zz", "error: Invalid character 'z' at position 0"},
      {"0g", "error: Invalid character 'g' at position 1"},
      {"00 1", "error: Invalid character ' ' at position 2"},
      {"0\n", "error: Invalid character '\\n' at position 1"},
      {"'0", "error: Invalid character '\\'' at position 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = util::from_hex(c.in);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want.substr(7));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    std::string hex;
    for (auto b : *got) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    EXPECT_EQ(hex, c.want);
  }
}

TEST(Rfc3339, ReadsEveryFormAsTheSameMoment) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> canonical;  // rfc3339(parse(in)); none: refused
  };
  const Case kCases[] = {
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00+00:00"},
      {"2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00"},
      {"2024-01-01t08:00:00.500+08:00", "2024-01-01T00:00:00.500+00:00"},
      {"2023-12-31 23:30:00.000001-00:30", "2024-01-01T00:00:00.000001+00:00"},
      {"2024-02-29T12:00:00.123456789123z", "2024-02-29T12:00:00.123456789+00:00"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0000", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = util::parse_rfc3339(c.in);
    ASSERT_EQ(got.has_value(), c.canonical.has_value());
    if (got) {
      EXPECT_EQ(util::rfc3339(*got), *c.canonical);
    }
  }

  // Where the text order and the time order disagree.
  auto zulu = *util::parse_rfc3339("2024-01-01T00:00:00Z");
  auto later = *util::parse_rfc3339("2024-01-01T00:00:00.5+00:00");
  EXPECT_LT(zulu, later);
  EXPECT_GT(std::string("2024-01-01T00:00:00Z"), std::string("2024-01-01T00:00:00.5+00:00"));
  EXPECT_EQ(*util::parse_rfc3339("2024-01-01T08:00:00+08:00"), zulu);

  // What the program writes reads back as the same moment.
  auto now = std::chrono::system_clock::now();
  auto written = util::rfc3339(now);
  auto read = util::parse_rfc3339(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(util::rfc3339(*read), written);
}

}  // namespace
