#pragma once
// Header text of a decrypted exchange as the capture shows it, secrets masked.

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

#include "capture/secrets.hpp"

namespace mitm {

using capture::kMaskedValue;
inline constexpr std::string_view kBinaryValue = "<二进制>";

// One "name: value" line per value, names in lower case, grouped by name in the order
// the names first appear, joined by line feeds. Secret headers (capture::is_secret_header)
// read "[已遮罩]"; a value with a byte other than a tab or visible ASCII (space
// included) reads "<二进制>".
std::string safe_headers(const boost::beast::http::fields& fields);

}  // namespace mitm
