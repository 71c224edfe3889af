/*
 * Converts UTF-8 domains to lower-case ASCII and encodes and decodes the Punycode of single
 * labels. domain_to_ascii validates the UTF-8 first. A domain that is ASCII and has no "xn--"
 * label is only lower-cased; any other goes whole through map_domain into code points and is then
 * handled label by label. ASCII labels are copied, and any "xn--" label among them must decode to
 * non-ASCII. Other labels are Punycode-encoded. punycode_encode and punycode_decode share the
 * constants below and the adapt and threshold helpers.
 */
#include "url/idna.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "util/ascii.hpp"
#include "util/c_handle.hpp"

namespace url {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
// All Punycode state is 32-bit, so every overflow check below compares against this bound.
constexpr std::uint32_t kMaxInt = 0xFFFFFFFFu;

using GString = std::unique_ptr<gchar, util::CFree<&g_free>>;

// Bias adaptation after each coded code point. For adapt(700, 1, true): 700 / kDamp = 1, and
// adding 1 / 1 gives 2. That is not above 455, so the loop is skipped and the result is 36 * 2 /
// (2 + 38) = 1.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Clamps k - bias into [kTMin, kTMax]. With bias 72, k = 36 gives 1, k = 90 gives 18, and k = 108
// gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

// Digit values 0..25 are "a".."z" and 26..35 are "0".."9"; decode_digit also accepts upper-case
// letters.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

int decode_digit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

// Surrogates and values above U+10FFFF are not scalar values and are rejected by both encode and
// decode.
bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// REQUIRES: `text` is valid UTF-8.
std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  const gchar* p = text.data();
  const gchar* end = p + text.size();
  while (p < end) {
    out.push_back(g_utf8_get_char(p));
    p = g_utf8_next_char(p);
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    char buf[6];
    int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool is_ignored(char32_t c) {
  return c == 0x00AD || c == 0x034F || (c >= 0x180B && c <= 0x180D) || c == 0x200B || c == 0x2060 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}

bool starts_with_ace_prefix(std::string_view label) {
  // "| 0x20" folds ASCII case, so "XN--" and "Xn--" also match; the two dashes must be exact.
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

bool needs_mapping(std::string_view domain) {
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return true;
  // The "<=" bound also visits the empty label after a trailing dot, so every label is tested for
  // the ACE prefix.
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    if (starts_with_ace_prefix(domain.substr(start, dot - start))) return true;
    start = dot + 1;
  }
  return false;
}

util::Result<std::u32string> map_domain(std::string_view domain) {
  // NFKC runs on the raw text first; a null result from GLib is reported as an invalid code point.
  GString nfkc(g_utf8_normalize(domain.data(), static_cast<gssize>(domain.size()), G_NORMALIZE_NFKC));
  if (!nfkc) return util::err("domain-invalid-code-point");
  // Lower-case ASCII ourselves: GLib's lower-casing follows the locale and would
  // turn "I" into a dotless i under a Turkish one.
  const std::string ascii_lowered = util::ascii_lower(nfkc.get());
  GString lowered(g_utf8_strdown(ascii_lowered.data(), static_cast<gssize>(ascii_lowered.size())));
  std::u32string mapped;
  for (char32_t c : utf8_to_u32(lowered.get())) {
    if (is_ignored(c)) continue;
    mapped.push_back(c == 0x3002 ? U'.' : c);
  }
  std::string utf8 = u32_to_utf8(mapped);
  // Lower-casing and removals can leave text that is not in NFC, so it is normalised once more
  // before labels are split.
  GString nfc(g_utf8_normalize(utf8.data(), static_cast<gssize>(utf8.size()), G_NORMALIZE_NFC));
  if (!nfc) return util::err("domain-invalid-code-point");
  return utf8_to_u32(nfc.get());
}

}  // namespace

util::Result<std::string> punycode_encode(std::u32string_view label) {
  std::string out;
  for (char32_t c : label) {
    if (!is_scalar(c)) return util::err("punycode: invalid code point");
    // Basic (ASCII) code points are copied first, in order. The "-" separating them from the
    // deltas is added only when there is at least one.
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  // Each round takes m, the smallest code point not yet handled. Delta grows by (m - n) times
  // (handled + 1), and that product is checked against overflow before it is added.
  while (handled < label.size()) {
    std::uint32_t m = kMaxInt;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    if ((m - n) > (kMaxInt - delta) / (handled + 1)) return util::err("punycode: overflow");
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      // In label order, each smaller code point bumps delta. Each occurrence of n emits delta as a
      // variable-length base-36 number whose digit thresholds come from bias.
      if (c < n && ++delta == 0) return util::err("punycode: overflow");
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        // With q = 100 and t = 1, this emits digit 1 + 99 % 35 = 30, which is "4", and continues
        // with q = 99 / 35 = 2.
        out.push_back(encode_digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encode_digit(q));
      // Bias adapts after each emitted code point; first_time is true only for the first non-basic
      // one.
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

util::Result<std::u32string> punycode_decode(std::string_view encoded) {
  std::u32string out;
  // Only the last "-" ends the basic part. A dash at index 0 gives no basic part, so the dash is
  // read as a digit and refused.
  std::size_t last_dash = encoded.rfind('-');
  std::size_t in = 0;
  if (last_dash != std::string_view::npos && last_dash > 0) {
    for (char c : encoded.substr(0, last_dash)) {
      if (static_cast<unsigned char>(c) >= 0x80) return util::err("punycode: invalid basic code point");
      out.push_back(static_cast<char32_t>(c));
    }
    in = last_dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (in < encoded.size()) {
    // i accumulates the variable-length integer, and w is the weight of the next digit. w is
    // multiplied by (36 - t) after each digit, and both the addition and the multiplication are
    // checked for overflow.
    std::uint32_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return util::err("punycode: truncated");
      int digit = decode_digit(encoded[in++]);
      if (digit < 0) return util::err("punycode: invalid digit");
      auto d = static_cast<std::uint32_t>(digit);
      if (d > (kMaxInt - i) / w) return util::err("punycode: overflow");
      i += d * w;
      std::uint32_t t = threshold(k, bias);
      if (d < t) break;
      if (w > kMaxInt / (kBase - t)) return util::err("punycode: overflow");
      w *= kBase - t;
    }
    // count is the output length after insertion. i / count advances n and i % count is the insert
    // position. For i = 200 on an empty output: count is 1, n becomes 328 and the code point goes
    // in at index 0.
    auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMaxInt - n) return util::err("punycode: overflow");
    n += i / count;
    i %= count;
    // Decoded code points must be scalar values of at least 0x80; smaller ones would belong in the
    // basic part.
    if (!is_scalar(n) || n < 0x80) return util::err("punycode: invalid code point");
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

util::Result<std::string> domain_to_ascii(std::string_view domain) {
  // Invalid UTF-8 is refused before any GLib normalisation or conversion is attempted.
  if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr))
    return util::err("domain-invalid-code-point");
  // Fast path: pure ASCII without "xn--" labels only needs lower-casing, and an empty domain
  // fails.
  if (!needs_mapping(domain)) {
    std::string out = util::ascii_lower(domain);
    if (out.empty()) return util::err("domain-to-ASCII");
    return out;
  }
  auto mapped = map_domain(domain);
  if (!mapped) return util::err(std::move(mapped).error());

  std::string out;
  std::u32string_view rest = *mapped;
  while (true) {
    std::size_t dot = rest.find(U'.');
    std::u32string_view label = rest.substr(0, dot);
    // A label can be ASCII after mapping even when the input was not, because NFKC folds
    // compatibility forms such as full-width letters.
    bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
      std::string text = u32_to_utf8(label);
      if (starts_with_ace_prefix(text)) {
        // An "xn--" label is kept as written only if its Punycode decodes to a non-empty result
        // holding at least one non-ASCII code point.
        auto decoded = punycode_decode(std::string_view(text).substr(4));
        if (!decoded || decoded->empty() ||
            std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; }))
          return util::err("domain-to-ASCII");
      }
      out += text;
    } else {
      auto encoded = punycode_encode(label);
      if (!encoded) return util::err("domain-to-ASCII");
      out += "xn--" + *encoded;
    }
    if (dot == std::u32string_view::npos) break;
    out.push_back('.');
    rest = rest.substr(dot + 1);
  }
  // Mapping can drop every code point, so an empty result is refused here too.
  if (out.empty()) return util::err("domain-to-ASCII");
  return out;
}

}  // namespace url
