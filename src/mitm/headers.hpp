#pragma once
// Header text of a decrypted exchange as the capture shows it, secrets masked.

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace mitm {

inline constexpr std::string_view kMaskedValue = "[已遮罩]";
inline constexpr std::string_view kBinaryValue = "<二进制>";

// Whether a header's value is never shown: cookies, credentials and API keys.
bool is_secret_header(std::string_view name);

// One "name: value" line per value, names in lower case, grouped by name in the order
// the names first appear, joined by line feeds. Secret headers read "[已遮罩]"; a value
// with a byte other than a tab or visible ASCII (space included) reads "<二进制>".
std::string safe_headers(const boost::beast::http::fields& fields);

}  // namespace mitm
