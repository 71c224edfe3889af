#pragma once
// Link destinations in the forms the preview's Markdown reader (markdown-it) reads, and
// in the form this tool writes them: the reading undoes backslash escapes and character
// references, ends the path at "?" or "#", and percent-decodes each path segment, as a
// browser resolving the link to a file does.

#include <optional>
#include <string>
#include <string_view>

namespace commands {

// "%XX" escapes decoded; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decoded(std::string_view text);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encoded(std::string_view text);

// A file or folder name as one segment of a link path that every CommonMark reader
// resolves back to the name: blanks, control characters, "#", "?", "%", and what a
// destination reads specially ("<", ">", "\", "&", "(", ")", "`") percent-encoded;
// anything else, non-ASCII letters included, as it is. The page writes the links of
// pasted images the same way.
std::string encoded_link_segment(std::string_view name);

// The path a destination as written (angle brackets taken off) names, as the preview
// resolves it: escapes and references undone, cut at "?" or "#", each segment
// percent-decoded. Nullopt when a segment decodes to text holding "/" or a NUL.
std::optional<std::string> link_destination_path(std::string_view destination);

// The document's links whose path starts with its image folder `old_name` (after "](",
// or in a link reference definition), as the preview resolves them, turned to
// `new_name`: only the folder's segment changes, the rest of each link and its form
// (angle brackets or not) stay. A segment that wrote letters beyond ASCII
// percent-encoded takes the new name wholly percent-encoded; another takes it as
// encoded_link_segment writes it. Relative forms
// through other folders ("./", "../") are left alone.
std::string rewrite_image_folder_links(const std::string& text, const std::string& old_name,
                                       const std::string& new_name);

}  // namespace commands
