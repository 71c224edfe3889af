#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string base64_encode(const std::uint8_t* data, std::size_t n, bool pad = true);
// Appends the padded encoding to `out`, written in place (a large value is not copied).
void base64_append(std::string& out, const std::uint8_t* data, std::size_t n);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Only the one canonical padded spelling decodes; anything else is nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace util
