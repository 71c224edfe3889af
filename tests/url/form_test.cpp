#include "url/form.hpp"

#include <gtest/gtest.h>

#include "url/percent.hpp"

namespace url {
namespace {

TEST(PercentEncode, SetBoundaries) {
  // Each row is a byte that one set leaves alone and the next one encodes.
  struct Case {
    unsigned char byte;
    EncodeSet set;
    bool encoded;
  };
  const Case kCases[] = {
      {' ', EncodeSet::kC0Control, false},
      {0x1F, EncodeSet::kC0Control, true},
      {0x7F, EncodeSet::kC0Control, true},
      {0x80, EncodeSet::kC0Control, true},
      {'#', EncodeSet::kFragment, false},
      {'`', EncodeSet::kFragment, true},
      {'`', EncodeSet::kQuery, false},
      {'#', EncodeSet::kQuery, true},
      {'\'', EncodeSet::kQuery, false},
      {'\'', EncodeSet::kSpecialQuery, true},
      {'{', EncodeSet::kQuery, false},
      {'{', EncodeSet::kPath, true},
      {'?', EncodeSet::kPath, true},
      {'^', EncodeSet::kPath, false},
      {'^', EncodeSet::kUserinfo, true},
      {'@', EncodeSet::kUserinfo, true},
      {'%', EncodeSet::kUserinfo, false},
      {'%', EncodeSet::kComponent, true},
      {'~', EncodeSet::kComponent, false},
      {'~', EncodeSet::kFormUrlencoded, true},
      {'*', EncodeSet::kFormUrlencoded, false},
      {'!', EncodeSet::kFormUrlencoded, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "byte " << int(c.byte) << " set " << int(c.set));
    EXPECT_EQ(in_encode_set(c.byte, c.set), c.encoded);
  }
  EXPECT_EQ(percent_encode("a b\xC3\xA9/", EncodeSet::kPath), "a%20b%C3%A9/");
  EXPECT_EQ(percent_encode("a b\xC3\xA9/", EncodeSet::kComponent), "a%20b%C3%A9%2F");
}

TEST(PercentDecode, LeavesBrokenEscapes) {
  EXPECT_EQ(percent_decode("%41%zz%4%e9%"), "A%zz%4\xe9%");
  EXPECT_EQ(percent_decode("%2541"), "%41");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(FormUrlencoded, SerialiseAndParse) {
  const std::vector<FormPair> pairs = {
      {"k", "a b"}, {"x&y", "1=2"}, {"\xE4\xB8\xAD", "*-._~"}, {"", ""}, {"plus", "+"}};
  const std::string encoded = form_urlencode(pairs);
  EXPECT_EQ(encoded, "k=a+b&x%26y=1%3D2&%E4%B8%AD=*-._%7E&=&plus=%2B");
  // The empty pair serialises as "=" and reads back as one.
  EXPECT_EQ(form_urldecode(encoded), pairs);

  const std::vector<FormPair> want = {{"a", "1"}, {"b", "%zz"}, {"c d", "e f=g"}, {"h", ""}};
  EXPECT_EQ(form_urldecode("a=1&&b=%zz&c+d=e+f=g&h"), want);
  EXPECT_TRUE(form_urldecode("").empty());
}

}  // namespace
}  // namespace url
