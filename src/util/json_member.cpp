#include "util/json_member.hpp"

#include <cstddef>

namespace util {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// The end of the string literal that opens at text[i] (just past its closing quote), or
// npos when it is not closed.
std::size_t string_end(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at text[i]: at the ',' or '}' that follows it at
// this level, or npos when the brackets never close.
std::size_t value_end(std::string_view text, std::size_t i) {
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return c == '}' ? i : std::string_view::npos;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

std::optional<Json> parse_scalar(std::string_view token) {
  try {
    Json value = Json::parse(token);
    if (value.is_structured()) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> lenient_member(std::string_view text, std::string_view key) {
  std::size_t i = skip_space(text, 0);
  if (i == text.size() || text[i] != '{') return std::nullopt;
  std::optional<Json> found;
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = string_end(text, i);
    if (key_end == std::string_view::npos) break;
    auto name = parse_scalar(text.substr(i, key_end - i));
    i = skip_space(text, key_end);
    if (i == text.size() || text[i] != ':') break;
    const std::size_t start = skip_space(text, i + 1);
    const std::size_t end = value_end(text, start);
    if (end == std::string_view::npos) break;
    if (name && name->is_string() && name->get_ref<const std::string&>() == key) {
      // A later mention replaces an earlier one, as the lenient readers keep the last value.
      found = parse_scalar(text.substr(start, end - start));
    }
    if (text[end] == '}') break;
    i = skip_space(text, end + 1);
  }
  return found;
}

}  // namespace util
