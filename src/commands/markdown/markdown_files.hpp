#pragma once
// The open-files list commands, the folder listing and the guarded write of a user's
// document.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::size_t kMaxFolderFiles = 500;

util::Status remember_markdown_open_file(platform::Shell& shell, const std::string& path);
util::Status forget_markdown_open_file(platform::Shell& shell, const std::string& path);
util::Result<std::vector<std::string>> list_markdown_open_files(platform::Shell& shell,
                                                                const std::optional<std::vector<std::string>>& legacy);
util::Status reveal_markdown_open_file(platform::Shell& shell, const std::string& path);

// The Markdown files beside an open document, sorted by name, admitted to the scope.
util::Result<std::vector<std::string>> markdown_list_folder(platform::Shell& shell, const std::string& source);

// Writes `body` only while the file still holds `expected` (null: the file must not
// exist), unless `overwrite`. False when refused.
util::Result<bool> markdown_write_file(platform::Shell& shell, const std::string& path,
                                       const std::optional<std::string>& expected, const std::string& body,
                                       bool overwrite);

}  // namespace commands
