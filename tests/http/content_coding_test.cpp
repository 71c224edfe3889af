// Decoding coded response bodies, fed whole and byte by byte.

#include "http/content_coding.hpp"

#include <gtest/gtest.h>

#include "support/codings.hpp"
#include "support/temp_dir.hpp"

namespace {

using http::ContentDecoder;
using test_support::Coding;
using test_support::encode;
using Outcome = ContentDecoder::Outcome;

// Output cap passed to every feed unless a call gives its own, 1 << 20 = 1,048,576 bytes; the
// limit test expects exactly this many bytes out of a body that expands far past it.
constexpr std::size_t kLimit = 1 << 20;

// Some text that compresses and some noise that does not.
std::string sample() {
  // 300 short JSON-like lines with multi-byte UTF-8 characters, then 5000 bytes from random_bytes,
  // so feeding one byte at a time splits both kinds of data mid-symbol.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "{\"id\":" + std::to_string(i) + ",\"名前\":\"值\"}\n";
  return text + test_support::random_bytes(5000);
}

// Returns nullopt both when for_codings fails (the error text is printed through EXPECT_TRUE) and
// when it succeeds with an empty inner value meaning nothing to decode, so a caller's single
// ASSERT_TRUE rejects either case.
std::optional<ContentDecoder> decoder_for(std::vector<std::string> values) {
  auto made = ContentDecoder::for_codings(values);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  if (!made || !*made) return std::nullopt;
  return std::move(**made);
}

// Feeds `coded` in pieces of `piece` bytes; the outcome of the last feed (or finish).
Outcome decode(ContentDecoder& d, std::string_view coded, std::size_t piece, std::string& out,
               std::size_t limit = kLimit) {
  // substr clamps the last piece, so a body of 10 bytes in pieces of 4 is fed as 4, 4, 2; an empty
  // body goes straight to finish.
  for (std::size_t at = 0; at < coded.size(); at += piece) {
    const Outcome o = d.feed(coded.substr(at, piece), out, limit);
    // Any outcome other than kMore, such as kFailed or kFull, is returned at once and finish is
    // never called.
    if (o != Outcome::kMore) return o;
  }
  return d.finish();
}

// Each case is decoded in one piece, byte by byte and in mid-size pieces, and must give back
// exactly the sample.
TEST(ContentCoding, EveryCodingWholeAndByteByByte) {
  const std::string plain = sample();
  struct Case {
    std::vector<std::string> values;
    std::string coded;
  };
  const std::string gzip = encode(Coding::kGzip, plain);
  const Case kCases[] = {
      {{"gzip"}, gzip},
      {{"X-GZIP"}, gzip},
      {{"deflate"}, encode(Coding::kZlibDeflate, plain)},
      {{"deflate"}, encode(Coding::kRawDeflate, plain)},
      {{"br"}, encode(Coding::kBrotli, plain)},
      {{"zstd"}, encode(Coding::kZstd, plain)},
      // Applied in the order named: deflate first, then gzip, then br.
      {{"deflate, gzip", " identity ,br"},
       encode(Coding::kBrotli, encode(Coding::kGzip, encode(Coding::kZlibDeflate, plain)))},
      // Several gzip members in a row, and bytes after the last that start none.
      {{"gzip"}, encode(Coding::kGzip, plain.substr(0, 100)) + encode(Coding::kGzip, plain.substr(100)) + "junk"},
  };
  for (const auto& c : kCases) {
    for (std::size_t piece : {c.coded.size(), std::size_t{1}, std::size_t{4093}}) {
      SCOPED_TRACE(c.values.front() + " in pieces of " + std::to_string(piece));
      auto d = decoder_for(c.values);
      ASSERT_TRUE(d);
      std::string out;
      // A finished, whole decode reports kMore here, the same outcome a feed gives when it wants
      // more input.
      EXPECT_EQ(decode(*d, c.coded, piece, out), Outcome::kMore) << d->error();
      // Compared with == instead of EXPECT_EQ so a mismatch prints only the size, not two bodies
      // of several kilobytes.
      EXPECT_TRUE(out == plain) << out.size() << " bytes";
    }
  }
}

TEST(ContentCoding, WhatIsNotDecoded) {
  // An empty list, an empty value, plain identity and a list with a blank entry plus identity all
  // succeed with an empty decoder.
  for (std::vector<std::string> values : {std::vector<std::string>{}, {""}, {"identity"}, {" , identity"}}) {
    auto made = ContentDecoder::for_codings(values);
    ASSERT_TRUE(made);
    EXPECT_FALSE(*made) << "nothing to undo";
  }
  // One unknown coding refuses the whole list even after a known one, and the error names it in
  // lower case.
  auto unknown = ContentDecoder::for_codings(std::vector<std::string>{"gzip", "Compress"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "compress");
  // Six stacked gzip codings are refused as well.
  EXPECT_FALSE(ContentDecoder::for_codings(std::vector<std::string>{"gzip, gzip, gzip, gzip, gzip, gzip"}));
}

TEST(ContentCoding, BadAndShortDataFail) {
  const std::string plain = sample();
  struct Case {
    std::string name;
    std::string coded;
    bool fails_early;  // fails while fed, not only at the end
  };
  const std::string gzip = encode(Coding::kGzip, plain);
  const std::string br = encode(Coding::kBrotli, plain);
  const std::string zstd = encode(Coding::kZstd, plain);
  // Garbage must fail while it is being fed; truncated but well-started data is fed without error
  // and fails only at finish.
  const Case kCases[] = {
      {"gzip", "\xff\xfe not gzip at all", true},
      {"deflate", "\xff\xfe not deflate", true},
      {"br", "\xff\xff\xff\xff\xff\xff not br", true},
      {"zstd", "not zstd", true},
      {"gzip", gzip.substr(0, gzip.size() - 4), false},
      {"deflate", "x", false},
      {"br", br.substr(0, br.size() / 2), false},
      {"zstd", zstd.substr(0, zstd.size() - 1), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name + " of " + std::to_string(c.coded.size()) + " bytes");
    auto d = decoder_for({c.name});
    ASSERT_TRUE(d);
    std::string out;
    // The whole case is fed in one call, so fails_early decides whether this single feed already
    // reports kFailed.
    const Outcome fed = d->feed(c.coded, out, kLimit);
    EXPECT_EQ(fed, c.fails_early ? Outcome::kFailed : Outcome::kMore);
    // finish must fail in both kinds of case, and error() must then hold text.
    EXPECT_EQ(d->finish(), Outcome::kFailed);
    EXPECT_FALSE(d->error().empty());
  }
}

// A small body that expands without end costs no more than the limit; a body of exactly
// the limit is whole.
TEST(ContentCoding, OutputStopsAtTheLimit) {
  // 8 << 20 zero bytes, eight times kLimit, which compress to a small body.
  const std::string zeros(8 << 20, '\0');
  for (Coding coding : {Coding::kGzip, Coding::kBrotli, Coding::kZstd}) {
    const std::string name = coding == Coding::kGzip ? "gzip" : coding == Coding::kBrotli ? "br" : "zstd";
    SCOPED_TRACE(name);
    auto bomb = decoder_for({name});
    ASSERT_TRUE(bomb);
    std::string out;
    // The decoder stops at the cap and reports kFull, holding exactly kLimit bytes instead of the
    // 8 MiB the body expands to.
    EXPECT_EQ(bomb->feed(encode(coding, zeros), out, kLimit), Outcome::kFull);
    EXPECT_EQ(out.size(), kLimit);

    auto exact = decoder_for({name});
    ASSERT_TRUE(exact);
    std::string whole;
    // Exactly kLimit bytes fed in 1000-byte pieces must not trip the cap: reaching the limit
    // without passing it ends as a whole decode.
    EXPECT_EQ(decode(*exact, encode(coding, zeros.substr(0, kLimit)), 1000, whole), Outcome::kMore) << exact->error();
    EXPECT_EQ(whole.size(), kLimit);
  }
}

}  // namespace
