/*
 * Tests password-based key derivation and record sealing. derive_keys turns a password and an
 * account salt into a hex login proof and a RecordKey. encrypt seals bytes under a RecordKey with
 * a fresh nonce, and decrypt opens them, refusing blobs that are too short, altered or sealed
 * under another key. The pinned vector makes any change in the derivation fail the test.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/random.hpp"

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The salt bytes 0x00 through 0x0f that the pinned vector was computed with.
std::vector<std::uint8_t> salt_00_to_0f() {
  std::vector<std::uint8_t> salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

// Gives the raw key as hex text for comparison with the pinned value.
std::string key_hex(const crypto::RecordKey& key) { return util::to_hex(key.bytes().data(), key.bytes().size()); }

// Builds a key of 32 equal bytes. Different fill values give distinct keys for the foreign-key
// case.
crypto::RecordKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  return crypto::RecordKey(raw);
}

TEST(DeriveKeys, PinnedVector) {
  // Argon2id v19, 19456 KiB, 2 passes, 1 lane, 64 bytes; libsodium's crypto_pwhash gives
  // the same bytes for this 16-byte salt.
  auto keys = crypto::derive_keys("correct horse battery staple", salt_00_to_0f());
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->login_proof, "c948a1912c7c128e9156e3a94722a5366e6c62f33a082f77f46eb57bc1bad034");
  EXPECT_EQ(key_hex(keys->record_key), "420feff9f780f2b13b889f7a6dcf263da5a4310898aa51ff4de932e6a0adcd11");
}

TEST(DeriveKeys, EveryInputBitCountsAndShortSaltsAreRefused) {
  const auto salt = salt_00_to_0f();
  auto base = crypto::derive_keys("correct horse battery staple", salt);
  ASSERT_TRUE(base);
  auto again = crypto::derive_keys("correct horse battery staple", salt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->login_proof, base->login_proof);
  EXPECT_EQ(again->record_key, base->record_key);

  auto flipped_salt = salt;
  flipped_salt[15] ^= 1;
  struct Case {
    const char* what;
    std::string password;
    std::vector<std::uint8_t> salt;
  };
  // Each case changes one thing from the base input, and both outputs must change. The password is
  // neither trimmed nor case-folded.
  const Case kCases[] = {{"one character", "correct horse battery stapla", salt},
                         {"a trailing blank (no trimming)", "correct horse battery staple ", salt},
                         {"letter case", "Correct horse battery staple", salt},
                         {"one salt bit", "correct horse battery staple", flipped_salt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto other = crypto::derive_keys(c.password, c.salt);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->login_proof, base->login_proof);
    EXPECT_NE(other->record_key, base->record_key);
  }

  // The server's salt may be any length from 8 bytes; below that nothing is derived.
  auto eight = crypto::derive_keys("pw", std::vector<std::uint8_t>(8, 7));
  ASSERT_TRUE(eight) << eight.error();
  // The login proof is 64 lowercase hex characters, so it encodes 32 bytes.
  EXPECT_EQ(eight->login_proof.size(), 64u);
  EXPECT_EQ(eight->login_proof.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto seven = crypto::derive_keys("pw", std::vector<std::uint8_t>(7, 7));
  ASSERT_FALSE(seven);
  // Seven bytes is one short of the minimum, and the error names both counts.
  EXPECT_EQ(seven.error(), "account salt too short: 7 bytes, at least 8 needed");
}

TEST(Seal, RoundTripsWithAFreshNonceEachTime) {
  const auto key = key_of(0x42);
  for (std::string_view text : {std::string_view(""), std::string_view(R"({"name":"记录","n":1})")}) {
    SCOPED_TRACE(text);
    auto a = crypto::encrypt(bytes(text), key);
    auto b = crypto::encrypt(bytes(text), key);
    // Each sealed blob is 40 bytes longer than its plaintext, including for the empty text.
    EXPECT_EQ(a.size(), text.size() + 40);
    // Two seals of the same text differ because each one takes a new nonce.
    EXPECT_NE(a, b);
    for (const auto& blob : {a, b}) {
      auto opened = crypto::decrypt(blob, key);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(*opened, bytes(text));
    }
  }
}

TEST(Seal, RefusesShortAlteredAndForeignBlobs) {
  const auto key = key_of(0x42);
  // Below 24 bytes decrypt refuses the blob as short without trying. From 24 to 39 bytes it tries
  // and fails to open the blob.
  for (std::size_t n : {0u, 23u}) {
    auto opened = crypto::decrypt(std::vector<std::uint8_t>(n, 0), key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "short blob") << n;
  }
  for (std::size_t n : {24u, 39u}) {
    auto opened = crypto::decrypt(std::vector<std::uint8_t>(n, 0), key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "decrypt failed") << n;
  }

  const auto blob = crypto::encrypt(bytes("secret"), key);
  // Every byte of nonce, ciphertext and tag is covered.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto altered = blob;
    // Flipping the lowest bit of any single byte must make the blob fail to open.
    altered[i] ^= 0x01;
    auto opened = crypto::decrypt(altered, key);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error(), "decrypt failed");
  }
  // A key filled with 0x43 instead of 0x42 fails with the same text as an altered blob, so the two
  // cases cannot be told apart from the error.
  auto foreign = crypto::decrypt(blob, key_of(0x43));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "decrypt failed");
}

}  // namespace
