#pragma once
// Percent-encoding as web browsers do it. Every set contains all bytes outside
// printable ASCII, so encoding UTF-8 text byte by byte gives the same result as
// encoding it code point by code point.

#include <string>
#include <string_view>

namespace url {

// Each set includes the one before it, except kSpecialQuery which is kQuery plus "'".
enum class EncodeSet {
  kC0Control,       // controls and bytes above '~'
  kFragment,        // + space " < > `
  kQuery,           // kC0Control + space " # < >
  kSpecialQuery,    // kQuery + '
  kPath,            // kQuery + ? ` { }
  kUserinfo,        // kPath + / : ; = @ [ \ ] ^ |
  kComponent,       // kUserinfo + $ % & + ,
  kFormUrlencoded,  // kComponent + ! ' ( ) ~
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out`, writing each byte of `set` as "%XX" (upper-case hex).
void percent_encode_to(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);

// Replaces every "%XX" with two hex digits by its byte; any other "%" stays as it
// is. The result is bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace url
