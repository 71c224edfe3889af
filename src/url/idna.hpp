#pragma once
// Domain names to their ASCII form (IDNA), and the Punycode they are written in.
//
// Limits: the Unicode mapping step is approximated by NFKC, lower-casing, the
// removal of a few default-ignorable code points and the mapping of U+3002 to ".",
// then NFC; the full UTS #46 mapping table, its disallowed code points and the
// bidi and joiner checks are not applied. ASCII names are handled exactly.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace url {

// RFC 3492 encoding of the code points of one label (without the "xn--" prefix).
util::Result<std::string> punycode_encode(std::u32string_view label);
// Inverse of punycode_encode; fails on bad digits, overflow or code points that
// are not Unicode scalar values.
util::Result<std::u32string> punycode_decode(std::string_view encoded);

// Turns a UTF-8 domain into lower-case ASCII: labels that are not ASCII become
// "xn--" + Punycode; "xn--" labels must decode. Fails on invalid UTF-8 or an empty
// result. Forbidden code points are left for the caller to check.
util::Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace url
