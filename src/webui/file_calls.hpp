#pragma once
// The interface's own file functions, answered by the shell beside the command table:
//   "fs.read_text_file" {path} → the file as text (UTF-8)
//   "fs.read_file"      {path} → the file's bytes in Base64
//   "fs.write_text_file" {path, text} → null, once the file holds the text (UTF-8),
//                        replaced in one step and keeping its permission bits
//   "fs.write_file"      {path, data} → the same for bytes given in Base64
//   "fs.read_file_range" {path, offset, length} → {data, size}: at most `length` bytes
//                        from `offset` in Base64 (fewer at the end of the file, none past
//                        it) and the file's size, so a page can read a big file in pieces
// Only paths the file-system scope allows are read or written: files the user picked, the drafts
// folder, documents the Markdown tool admitted and their image folders. Nothing else of
// the data directory (the local database, the capture key, the API workspace) is.

#include <cstddef>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "platform/shell.hpp"

namespace webui {

inline constexpr std::string_view kReadTextFileCall = "fs.read_text_file";
inline constexpr std::string_view kReadFileCall = "fs.read_file";
inline constexpr std::string_view kWriteTextFileCall = "fs.write_text_file";
inline constexpr std::string_view kWriteFileCall = "fs.write_file";
inline constexpr std::string_view kReadFileRangeCall = "fs.read_file_range";
// Documents and their images; a bigger file is refused rather than held in a page.
inline constexpr std::size_t kMaxReadBytes = 32 * 1024 * 1024;
// One piece of a file read in pieces; a longer range is refused.
inline constexpr std::size_t kMaxRangeBytes = 4 * 1024 * 1024;

bool owns_file_call(std::string_view command);

// REQUIRES: owns_file_call(call.command). Answers on `call.respond` before returning.
void handle_file_call(platform::Shell& shell, lib::Invocation call);

}  // namespace webui
