/*
 * Parses URL hosts into their canonical text and serialises IP addresses. parse_host picks the
 * form from the input. Bracketed text goes to parse_ipv6, and a non-special scheme keeps its host
 * as an opaque string. Anything else is percent-decoded, converted by domain_to_ascii and checked
 * for forbidden bytes, then reparsed as IPv4 when its last label looks numeric. Each successful
 * result pairs a HostKind with serialised text from serialize_ipv4, serialize_ipv6 or the domain
 * conversion.
 */
#include "url/host.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "url/idna.hpp"
#include "url/percent.hpp"

namespace url {
namespace {

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  // Domains forbid more than opaque hosts: every C0 control, "%" and DEL as well. The check runs
  // after percent-decoding, so an input "%25" is refused once it decodes to "%".
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal. Values
// above 2^32 are clamped there; callers reject them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix chooses the radix: "0x1f" is hex 31 and "017" is octal 15. A lone "0" stays decimal
  // because its size is 1, and a bare "0x" leaves an empty part that yields 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_digit(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // The clamp at 2^33 stops the running value from overflowing on long digit strings. It still
    // stays above every limit parse_ipv4 accepts, so oversized parts are rejected there.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(d), 1ull << 33);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = input.find('.', start);
    // Empty pieces are kept, so "a..b" gives "a", "", "b" and "a." gives "a", "".
    parts.push_back(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A domain whose last label is a number is read as IPv4 ("1.2.3.4", "0x7f",
// "foo.09" fails as an address instead of standing as a name).
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." tests "4". An empty domain splits into one empty
  // piece and is not numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit labels count even when they are not valid octal, such as "09". The whole domain is
  // then refused by parse_ipv4 instead of being kept as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

util::Result<Host> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return util::err("host-invalid-code-point");
  }
  return Host{HostKind::kOpaque, percent_encode(input, EncodeSet::kC0Control)};
}

}  // namespace

util::Result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // Only one trailing dot is dropped, so "1.2.3.4." has four parts while "1.2.3.4.." ends in an
  // empty, non-numeric part.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return util::err("IPv4-too-many-parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return util::err("IPv4-non-numeric-part");
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte. The last part fills all the remaining bytes of
  // the address.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return util::err("IPv4-out-of-range-part");
  }
  const std::size_t count = numbers.size();
  // The last part must be below 2^(8*(5-count)): below 2^32 for one part, 2^24 for two, 2^8 for
  // four. For "127.1", 127 is shifted left by 24 and 1 is added, giving 2130706433.
  if (numbers.back() >= (1ull << (8 * (5 - count)))) return util::err("IPv4-out-of-range-part");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

util::Result<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // at() returns -1 past the end, so the loops below can test end of input like any other
  // character.
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading "::" is consumed here as the compression point; a single leading ":" is refused.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return util::err("IPv6-invalid-compression");
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return util::err("IPv6-too-many-pieces");
    // A ":" at the start of a piece is the second half of "::", because the previous piece already
    // consumed one ":". Only one such gap is allowed.
    if (at(p) == ':') {
      if (compress) return util::err("IPv6-multiple-compression");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits are read per piece. A fifth digit falls through to the checks below
    // and is refused as an invalid code point.
    while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return util::err("IPv4-in-IPv6-invalid-code-point");
      p -= length;
      if (piece > 6) return util::err("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return util::err("IPv4-in-IPv6-invalid-code-point");
          ++p;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return util::err("IPv4-in-IPv6-invalid-code-point");
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return util::err("IPv4-in-IPv6-invalid-code-point");
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return util::err("IPv4-in-IPv6-out-of-range-part");
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return util::err("IPv4-in-IPv6-too-few-parts");
      break;
    }
    // A single ":" ends a piece, but one at the very end of the input, as in "1:", is refused.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return util::err("IPv6-invalid-code-point");
    } else if (at(p) != -1) {
      return util::err("IPv6-invalid-code-point");
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // With "::", the pieces written after the gap are swapped to the end of the array. For "1::2",
  // compress is 2 and 2 sits at index 2; one swap moves it to index 7, giving 1,0,0,0,0,0,0,2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return util::err("IPv6-too-few-pieces");
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // best_len starts at 1, so only runs of two or more zeros are compressed. The strict ">" keeps
  // the first of several equal runs.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    // A zero run is skipped in one step; a nonzero piece advances by one.
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The run's ":" joins the separator written after the previous piece. So {1,0,0,0,0,0,0,2}
      // prints "1::2", all zeros print "::", and a trailing run prints "1::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (address[i] >> shift) & 0xF;
      // Leading zero nibbles are dropped but the last nibble is always written, so a zero piece
      // prints as "0".
      if (leading && nibble == 0 && shift > 0) continue;
      leading = false;
      out.push_back(kHexLower[nibble]);
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

util::Result<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // The brackets are stripped before the IPv6 parse and put back around the canonical form.
    if (input.back() != ']' || input.size() < 2) return util::err("IPv6-unclosed");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return util::err(std::move(v6).error());
    return Host{HostKind::kIpv6, "[" + serialize_ipv6(*v6) + "]"};
  }
  if (is_opaque) {
    // Non-special schemes may have an empty host; special schemes get "host-missing" just below.
    if (input.empty()) return Host{HostKind::kEmpty, ""};
    return parse_opaque_host(input);
  }
  if (input.empty()) return util::err("host-missing");
  // Percent-decoding runs before the ASCII conversion, so "%41" ends up as the lower-case domain
  // "a".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return util::err(std::move(ascii).error());
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return util::err("domain-invalid-code-point");
  }
  // A domain that looks numeric must be a valid IPv4 address; there is no fallback to treating it
  // as a name.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return util::err(std::move(v4).error());
    return Host{HostKind::kIpv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::kDomain, std::move(*ascii)};
}

}  // namespace url
