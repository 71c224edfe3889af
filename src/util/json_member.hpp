#pragma once
// One member of a JSON object text that may not parse as a whole: a batch line whose
// arguments hold a number out of range still names the call it answers.

#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace util {

// The value of the outermost object's member `key` (the last one, if named twice), read
// on its own; the other members' values are skipped as bracketed text without being
// read. Nothing when `text` is no object, the member is absent, or its own value does not
// parse. The value is taken only when it is a scalar: a nested value of the member is
// never built here.
std::optional<Json> lenient_member(std::string_view text, std::string_view key);

}  // namespace util
