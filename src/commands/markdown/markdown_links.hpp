#pragma once
// Images pasted or dropped into the editor, and links followed in the preview.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::size_t kMaxLinkBytes = 4096;

// "<sanitised stem>-<milliseconds>.<extension>" for a given file name.
std::string markdown_image_name(std::string_view file_name, std::int64_t millis);

// Creates `folder/name` exclusively with the bytes; when the name is taken (two images
// of one name in one millisecond), tries "<stem>-1.<ext>", "-2", ... Answers the file
// name used.
util::Result<std::string> write_new_image(const std::filesystem::path& folder, const std::string& name,
                                          std::string_view bytes);

// Stores an image for a document (null: a draft) and answers the link target.
util::Result<std::string> save_markdown_image(platform::Shell& shell, const std::optional<std::string>& document,
                                              const std::string& file_name,
                                              const std::optional<std::vector<std::uint8_t>>& bytes,
                                              const std::optional<std::string>& source_path);

// The Markdown document a relative link of `source` names, inside the source's folder.
util::Result<std::filesystem::path> resolve_markdown_document_link(const std::filesystem::path& source,
                                                                   std::string_view link);

// Null when an external address was handed to the desktop; else the linked document's
// path, admitted to the scope.
util::Result<std::optional<std::string>> markdown_open_link(platform::Shell& shell,
                                                            const std::optional<std::string>& source,
                                                            const std::string& href);

}  // namespace commands
