#pragma once
// What both capture engines keep out of their records: the values of headers and query
// parameters that carry credentials. One list for both engines, so that a record never
// shows in one what the other masks.

#include <string>
#include <string_view>

namespace capture {

inline constexpr std::string_view kMaskedValue = "[已遮罩]";

// Cookies, credentials and API keys, by header name in any letter case.
bool is_secret_header(std::string_view name);

// Query parameters that carry a credential ("access_token", "password", ...), by name
// after percent-decoding, in any letter case.
bool is_secret_query_key(std::string_view key);

// `target` (an absolute URL or an origin-form path) with the value of every secret
// query parameter replaced by kMaskedValue; everything else, the fragment included,
// stays as it was.
std::string mask_target(std::string_view target);

// A raw head as it travelled ("\r\n" between lines): secret header values replaced by
// kMaskedValue and, in a request line, secret query values too.
enum class HeadKind { kRequest, kResponse };
std::string mask_head(std::string_view head, HeadKind kind);

}  // namespace capture
