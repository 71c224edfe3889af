/*
 * Draws bytes from the kernel's getrandom source and builds identifiers from them: alphanumeric
 * strings, 128-bit hex tokens and version-4 UUIDs. random_bytes is the single source the other
 * functions call. Uuid holds 16 bytes and converts them to and from the hyphenated text form.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "crash/panic.hpp"
#include "util/hex.hpp"

namespace util {

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may return fewer bytes than asked for, so the loop advances by what it got until n
  // reaches zero. An interrupted call is retried, and any other failure panics.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      crash::panic(std::string("secure random source failed: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string random_alphanumeric(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char b;
    random_bytes(&b, 1);
    if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
    // Each of the 62 characters gets exactly four of the 248 accepted byte values; for example 0,
    // 62, 124 and 186 all give 'A'.
    out.push_back(kAlphabet[b % kAlphabet.size()]);
  }
  return out;
}

std::string to_hex(const void* data, std::size_t n) {
  std::string out;
  append_hex(out, data, n);
  return out;
}

std::string random_hex128() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  return to_hex(b, sizeof b);
}

Uuid Uuid::v4() {
  Uuid u;
  random_bytes(u.bytes_.data(), u.bytes_.size());
  // Sets the top four bits of byte 6 to 0100 (version 4) and the top two bits of byte 8 to 10 (the
  // RFC 4122 variant); the other 122 bits stay random.
  u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0f) | 0x40);
  u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3f) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The urn form is 9 prefix characters plus 36 (45 in all), and the braced form is 36 plus two
  // braces (38). Both are reduced to the 36-character form before the dash check.
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:"))
    text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hex validity is checked only here, so the 32-character form with any non-hex character is
    // rejected at this point.
    int hi = util::hex_digit_value(digits[2 * i]), lo = util::hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes_[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::string Uuid::to_string() const {
  std::string hex = to_hex(bytes_.data(), bytes_.size());
  // Splits the 32 hex digits into groups of 8-4-4-4-12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace util
