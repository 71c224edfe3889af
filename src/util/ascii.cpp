/*
 * Lower-cases only A-Z and copies every other byte. The comparison lowers both sides only after a
 * length check.
 */
#include "util/ascii.hpp"

namespace util {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace util
