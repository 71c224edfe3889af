#pragma once
// The journal of a document move: written to the drafts folder before the move starts
// and removed once it has ended either way, so that a move a kill cut short (the
// document renamed but not its image folder, its links or the open-files list) is
// finished, or undone, at the next start.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace commands {

// Kept out of the page's reach like the open-files list: it decides what is renamed.
inline constexpr std::string_view kMoveJournalName = "markdown-move.json";

// Records the move of `source` to `target`, flushed to disk; the move may start once
// this answers.
util::Status begin_markdown_move(const std::filesystem::path& drafts, const std::string& source,
                                 const std::string& target);
// The move has ended, whichever way.
void end_markdown_move(const std::filesystem::path& drafts);

// Brings a move the journal names to a consistent end: when the document reached the
// target, its image folder follows it, its links are rewritten and the open-files list
// names the target first; when the folder cannot follow, the document goes back. A
// document still at its source gets back a folder an undo left at the target's name.
// Nothing happens without a journal; a journal naming a document that is not on the
// open-files list is dropped unread. Not thread-safe: callers run it before a move or at
// the tool's start, on the command thread.
util::Status recover_markdown_move(const std::filesystem::path& drafts);

}  // namespace commands
