#pragma once
// The JSON types of the native side. Command arguments, results and records with a
// fixed key order are `util::Json` (insertion-ordered). Generic documents that are
// stored "with sorted keys" are converted with `util::sorted` before writing.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace util {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// The deepest nesting of arrays and objects taken from outside: a call's arguments
// (the argument object is level 1) and the bridge and batch messages that carry them.
// Copying, sorting and writing JSON recurse once per level, so a deeper value could
// overflow the stack; no document of ours comes near this.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct BoundedJson {
  Json value;
  bool too_deep = false;  // parts of the text were left out of `value`: refuse the input
};

// Reads `text` like Json::parse (and throws Json::parse_error as it does), but builds no
// array or object nested more than `max_depth` levels deep (the outermost value is level
// 1). Such parts are dropped while reading and `too_deep` is set; the rest of `value` is
// only good for naming the refused input (an id, a command name).
BoundedJson parse_bounded(std::string_view text, std::size_t max_depth);

// Whether `value` nests arrays and objects more than `max_depth` levels deep. Safe on a
// value of any depth: it walks with a stack of its own.
bool deeper_than(const Json& value, std::size_t max_depth);

// A copy of `value` whose objects (at every depth) have their keys in ascending
// byte order.
SortedJson sorted(const Json& value);

// Compact serialisation that never throws: invalid UTF-8 in strings is replaced
// with U+FFFD instead of failing the whole document.
std::string dump_compact(const Json& value);
std::string dump_compact(const SortedJson& value);

}  // namespace util
