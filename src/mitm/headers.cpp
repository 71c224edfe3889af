/*
 * Turns a header set into the capture's display text in two passes: the first collects each
 * distinct name in lower case in order of first appearance, the second writes every value of that
 * name on its own line, masking secret headers and replacing values that hold non-printable bytes.
 */
#include "mitm/headers.hpp"

#include <vector>

#include "util/ascii.hpp"

namespace mitm {

namespace {

bool printable(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

std::string safe_headers(const boost::beast::http::fields& fields) {
  std::vector<std::string> names;  // lower case, in order of first appearance
  for (const auto& field : fields) {
    std::string name = util::ascii_lower(field.name_string());
    bool seen = false;
    // A linear search of the names seen so far, so repeated fields such as two Set-Cookie lines
    // add no second name.
    for (const auto& n : names) seen = seen || n == name;
    if (!seen) names.push_back(std::move(name));
  }
  std::string out;
  for (const auto& name : names) {
    const bool secret = capture::is_secret_header(name);
    for (const auto& field : fields) {
      // Case-insensitive, so values of "Accept" and "accept" end up under one name.
      if (!util::ascii_iequals(field.name_string(), name)) continue;
      if (!out.empty()) out += '\n';
      out.append(name).append(": ");
      const std::string_view value(field.value().data(), field.value().size());
      if (secret) {
        out.append(kMaskedValue);
      } else if (!printable(value)) {
        out.append(kBinaryValue);
      } else {
        out.append(value);
      }
    }
  }
  return out;
}

}  // namespace mitm
