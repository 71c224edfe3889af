#pragma once
// The JSON types of the native side. Command arguments, results and records with a
// fixed key order are `util::Json` (insertion-ordered). Generic documents that are
// stored "with sorted keys" are converted with `util::sorted` before writing.

#include <nlohmann/json.hpp>
#include <string>

namespace util {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// A copy of `value` whose objects (at every depth) have their keys in ascending
// byte order.
SortedJson sorted(const Json& value);

// Compact serialisation that never throws: invalid UTF-8 in strings is replaced
// with U+FFFD instead of failing the whole document.
std::string dump_compact(const Json& value);
std::string dump_compact(const SortedJson& value);

}  // namespace util
