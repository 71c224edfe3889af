/*
 * Decides byte by byte which of the nested EncodeSet sets a byte falls in. Bytes in the set are
 * written as "%XX", and all others are copied as they are. Decoding uses no set; it turns each
 * well-formed "%XX" back into its byte.
 */
#include "url/percent.hpp"

#include "util/hex.hpp"

namespace url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool in_set_chars(unsigned char b, std::string_view chars) {
  return chars.find(static_cast<char>(b)) != std::string_view::npos;
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
  // Bytes 0x00-0x1F and 0x7F-0xFF belong to every set, so each case below only lists printable
  // ASCII.
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return in_set_chars(b, " \"<>`");
    case EncodeSet::kQuery:
      return in_set_chars(b, " \"#<>");
    case EncodeSet::kSpecialQuery:
      return in_set_chars(b, " \"#<>'");
    case EncodeSet::kPath:
      return in_set_chars(b, " \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return in_set_chars(b, " \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::kComponent:
      return in_set_chars(b, " \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::kFormUrlencoded:
      return in_set_chars(b, " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  // Reached only for a value outside the enumerators, and such a byte is encoded.
  return true;
}

void percent_encode_to(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (!in_encode_set(b, set)) {
      out.push_back(ch);
      continue;
    }
    // The high nibble comes first, then the low one, both from the upper-case table: byte 0xE9
    // gives "%E9".
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  percent_encode_to(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both following bytes must exist and be hex digits. "%4g", or a "%" in one of the last two
    // places, is copied literally, and "%%41" keeps the first "%" and decodes the rest to "%A".
    int hi = (text[i] == '%' && i + 2 < text.size()) ? util::hex_digit_value(text[i + 1]) : -1;
    int lo = hi >= 0 ? util::hex_digit_value(text[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace url
