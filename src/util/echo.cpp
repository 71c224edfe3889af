#include "util/echo.hpp"

namespace util {

std::string echo(std::string_view value) {
  if (value.size() <= kMaxEchoBytes) return std::string(value);
  std::size_t end = kMaxEchoBytes;
  // Step back over continuation bytes so that no character is cut in half.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) --end;
  std::string out(value.substr(0, end));
  out += "…";
  return out;
}

}  // namespace util
