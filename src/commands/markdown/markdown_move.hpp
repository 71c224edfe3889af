#pragma once
// Moving a document together with its image folder, and copying the images a document
// links to into the image folder of a new target.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::size_t kMaxImageHrefs = 200;

struct MarkdownImageMapping {
  std::string source;  // the link as the interface sent it
  std::string target;  // "<target stem>.assets/<file name>"
  util::Json to_json() const;
};

// Renames source to target and its image folder along, rewriting the links into the
// folder, then rewrites the document. Renames never replace anything at the target. Null
// when the file no longer holds `expected` (nothing changed). Each failure after the
// first rename undoes the renames made.
util::Result<std::optional<std::string>> move_markdown_file_in(const std::filesystem::path& source,
                                                               const std::filesystem::path& target,
                                                               const std::string& expected);

// Writes the open-files list of the drafts folder (a seam for the failure of that step).
using OpenListWriter =
    std::function<util::Status(const std::filesystem::path& list_file, const std::vector<std::string>& paths)>;

// The command: checks, moves, then puts the target first on the open-files list; a
// failed list write moves the document back.
util::Result<std::optional<std::string>> markdown_move_file(platform::Shell& shell, const std::string& source,
                                                            const std::string& target, const std::string& expected,
                                                            const OpenListWriter& write_list);

util::Result<std::vector<MarkdownImageMapping>> prepare_markdown_images_in(
    const std::filesystem::path& drafts_images, const std::optional<std::filesystem::path>& source,
    const std::filesystem::path& target, const std::vector<std::string>& hrefs);

util::Result<std::vector<MarkdownImageMapping>> markdown_prepare_images(platform::Shell& shell,
                                                                        const std::optional<std::string>& source,
                                                                        const std::string& target,
                                                                        const std::vector<std::string>& hrefs);

}  // namespace commands
