#pragma once
// JSON documents that the interface hands over whole and that we keep as files (the API
// workspace, the Database tool's four files): written pretty-printed with two-space
// indentation, object keys in ascending byte order and no final line break; a missing
// file loads as null. Blocking file I/O; no lock of our own.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

// The stored form of `value` when it is at most `limit` bytes long, else `too_large`.
// The writer stops at the first byte beyond the limit: a small value can have a pretty
// form thousands of times its size (every line indented by its depth).
util::Result<std::string> stored_document_text(const util::SortedJson& value, std::size_t limit,
                                               std::string_view too_large);

// The parsed file; null when its metadata cannot be read (it does not exist). A file
// that is not UTF-8 JSON answers `damaged_prefix` followed by the parser's text; a
// failed read answers the system's text.
util::Result<util::Json> load_stored_document(const std::filesystem::path& file, std::string_view damaged_prefix);

// A tool's own folder `name` in the application's data folder, made when missing.
util::Result<std::filesystem::path> tool_folder(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace commands
