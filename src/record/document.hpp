#pragma once
// Generic JSON documents from outside (stored files, server replies read as plain JSON,
// values a server hands over): read with the same depth limit as the strict parser of
// record.hpp, and by the same reader.

#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace record {

// Parses a generic document as the JSON library does (a key given twice keeps its first
// place and its last value), refusing arrays and objects nested deeper than
// util::kMaxJsonDepth with too_deep_text() before building them. Syntax errors answer
// the parser's text, which names the line and column.
util::Result<util::Json> parse_document(std::string_view text);

// "nested deeper than 512 levels"
std::string too_deep_text();

}  // namespace record
