/*
 * Helpers that keep secret text from leaving unwiped copies in memory. One grows a string by
 * copying it into a larger buffer and wiping the old one. Another wipes every string value in a
 * JSON tree. A third writes a JSON string literal, and json_string_size counts exactly the bytes
 * append_json_string writes for the same text.
 */
#include "util/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace util {

Secret secret_copy(std::string_view text) { return Secret(std::string(text)); }

void append_wiping(std::string& text, std::string_view piece) {
  // Plain append would reallocate and free the old buffer unwiped. Example: capacity 15, size 10,
  // piece 8: 8 > 5, so larger reserves max(30, 18) = 30.
  if (piece.size() > text.capacity() - text.size()) {
    std::string larger;
    larger.reserve(std::max(2 * text.capacity(), text.size() + piece.size()));
    larger.append(text);
    wipe_string(text);
    text.swap(larger);
  }
  text.append(piece);
}

void wipe_json(Json& value) {
  // With a stack of its own: a value may nest deeper than recursion could go.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe_string(v->get_ref<std::string&>());
    } else if (v->is_array()) {
      for (auto& item : *v) pending.push_back(&item);
    } else if (v->is_object()) {
      // Only member values are pushed; object keys are not visited.
      for (auto& [key, item] : v->get_ref<Json::object_t&>()) pending.push_back(&item);
    }
  }
  // Resets to null once every string has been wiped.
  value = nullptr;
}

namespace {

// The escape util::dump_compact writes for a byte, or nothing when it goes as it is.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

constexpr std::size_t kControlEscapeBytes = 6;  // \u001f

}  // namespace

std::size_t json_string_size(std::string_view text) {
  std::size_t n = 2;
  for (unsigned char c : text) {
    if (auto e = short_escape(c); !e.empty()) {
      n += e.size();
    } else {
      n += c < 0x20 ? kControlEscapeBytes : 1;
    }
  }
  return n;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    if (auto e = short_escape(c); !e.empty()) {
      out.append(e);
    } else if (c < 0x20) {
      char escaped[kControlEscapeBytes + 1];
      // snprintf writes six characters plus a NUL; only the six are appended, and the stack buffer
      // is zeroed because it held a byte of the text.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out.append(escaped, kControlEscapeBytes);
      sodium_memzero(escaped, sizeof escaped);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace util
