/*
 * Encodes and decodes application/x-www-form-urlencoded text. Encoding writes pairs one at a time
 * through form_urlencode_append, which escapes each byte of the name and the value. Decoding
 * splits the input into pieces and names and values first, then turns "+" into space and resolves
 * percent escapes.
 */
#include "url/form.hpp"

#include "url/percent.hpp"

namespace url {
namespace {

void encode_form_bytes(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    // Space becomes "+" here, so a literal "+" must leave through the encode set as an escape, or
    // decoding would turn it into a space.
    if (ch == ' ') {
      out.push_back('+');
    } else {
      percent_encode_to(out, std::string_view(&ch, 1), EncodeSet::kFormUrlencoded);
    }
  }
}

std::string decode_form_bytes(std::string_view bytes) {
  // "+" is replaced before percent-decoding, so "a+b" becomes "a b" while "%2B" still decodes to a
  // literal "+".
  std::string plus_as_space(bytes);
  for (char& ch : plus_as_space) {
    if (ch == '+') ch = ' ';
  }
  return percent_decode(plus_as_space);
}

}  // namespace

void form_urlencode_append(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  encode_form_bytes(out, name);
  out.push_back('=');
  encode_form_bytes(out, value);
}

std::string form_urlencode(std::span<const FormPair> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) form_urlencode_append(out, name, value);
  return out;
}

std::vector<FormPair> form_urldecode(std::string_view input) {
  std::vector<FormPair> pairs;
  while (!input.empty()) {
    std::size_t amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    // "a&&b" yields two pairs, and a piece with no "=", such as "k", becomes the pair ("k", "").
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_form_bytes(name), decode_form_bytes(value));
  }
  return pairs;
}

}  // namespace url
