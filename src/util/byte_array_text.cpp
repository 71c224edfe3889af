#include "util/byte_array_text.hpp"

#include <array>
#include <cstring>

namespace util {
namespace {

// Each byte's decimal digits followed by the comma that separates it from the next one.
struct Entry {
  std::array<char, 4> text{};
  std::uint8_t size = 0;  // digits and comma
};

constexpr std::array<Entry, 256> make_table() {
  std::array<Entry, 256> table{};
  for (int b = 0; b < 256; ++b) {
    Entry& e = table[b];
    int n = 0;
    if (b >= 100) e.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) e.text[n++] = static_cast<char>('0' + b / 10 % 10);
    e.text[n++] = static_cast<char>('0' + b % 10);
    e.text[n++] = ',';
    e.size = static_cast<std::uint8_t>(n);
  }
  return table;
}

constexpr std::array<Entry, 256> kTable = make_table();

}  // namespace

void append_byte_array_text(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // At most three digits and a comma per byte, plus the brackets; trimmed afterwards.
  out.resize(start + 2 + 4 * bytes.size());
  char* p = out.data() + start;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    const Entry& e = kTable[b];
    // Always four characters copied (a fixed-size copy is one store); only `size` count.
    std::memcpy(p, e.text.data(), 4);
    p += e.size;
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace util
