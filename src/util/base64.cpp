#include "util/base64.hpp"

#include <openssl/evp.h>

namespace util {

void base64_append(std::string& out, const std::uint8_t* data, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + 4 * ((n + 2) / 3));
  const int written =
      n == 0 ? 0 : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), data, static_cast<int>(n));
  out.resize(at + static_cast<std::size_t>(written));
}

std::string base64_encode(const std::uint8_t* data, std::size_t n, bool pad) {
  std::string out;
  base64_append(out, data, n);
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (text.back() == '=') --len;
  if (text[text.size() - 2] == '=') --len;
  out.resize(len);
  // EVP_DecodeBlock skips blanks and ignores stray bits before the padding; a round
  // trip is the simplest test that the text was the one canonical spelling.
  if (base64_encode(out.data(), out.size()) != text) return std::nullopt;
  return out;
}

}  // namespace util
