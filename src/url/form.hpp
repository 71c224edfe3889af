#pragma once
// application/x-www-form-urlencoded, as browsers write and read HTML form data and
// URL query strings.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

using FormPair = std::pair<std::string, std::string>;

// "k=v&k2=v2": space becomes "+", everything but ASCII letters, digits and
// "*-._" is percent-encoded. Names and values are taken as UTF-8 bytes unchanged.
std::string form_urlencode(std::span<const FormPair> pairs);

// Appends "name=value" to `out`, preceded by "&" when `out` is not empty.
void form_urlencode_append(std::string& out, std::string_view name, std::string_view value);

// Splits on "&" (empty pieces skipped) and at the first "=" of each piece, turns
// "+" into space and decodes percent-escapes. Results are bytes as decoded; invalid
// UTF-8 is not replaced.
std::vector<FormPair> form_urldecode(std::string_view input);

}  // namespace url
