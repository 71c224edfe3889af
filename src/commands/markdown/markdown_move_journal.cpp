/*
 * Keeps a one-entry journal in the drafts folder that names the source and target of the document
 * move in progress, so that a move cut short can be settled before the next one.
 * begin_markdown_move writes the journal, syncing the directory, before any rename, and
 * end_markdown_move removes it. recover_markdown_move reads it, sees which of the two paths and
 * image folders exist, then completes the move or rolls it back, puts the surviving path first on
 * the open-files list, and removes the journal.
 */
#include "commands/markdown/markdown_move_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/atomic_write.hpp"
#include "commands/markdown/markdown_link_forms.hpp"
#include "commands/markdown/markdown_paths.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a symlink to a folder does not count.
bool real_folder_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder name is used as link text; bytes that are not UTF-8 are replaced.
std::string folder_name(const fs::path& folder) { return util::lossy_utf8(folder.filename().native()); }

// The document's links from one image folder name to the other, written back only when
// that changes it.
util::Status relink(const fs::path& document, const fs::path& from, const fs::path& to) {
  auto text = read_whole_file(document, true);
  if (!text) return util::err(text.error().text);
  const std::string relinked = rewrite_image_folder_links(*text, folder_name(from), folder_name(to));
  // An unchanged document is not rewritten, so running relink again after it has already run
  // writes nothing.
  if (relinked == *text) return {};
  return write_user_document(document, relinked);
}

}  // namespace

util::Status begin_markdown_move(const fs::path& drafts, const std::string& source, const std::string& target) {
  util::Json entry = util::Json::object();
  entry["source"] = source;
  entry["target"] = target;
  ReplaceOptions options;
  // The directory is synced so that the journal entry is on disk before any rename happens.
  options.sync_directory = true;
  auto written = replace_file(drafts / kMoveJournalName, entry.dump(), options);
  if (!written) return util::err(replace_failure_text(written.error()));
  return {};
}

// A failed unlink is ignored; a missing journal just means no move is pending.
void end_markdown_move(const fs::path& drafts) { ::unlink((drafts / kMoveJournalName).c_str()); }

util::Status recover_markdown_move(const fs::path& drafts) {
  const fs::path journal = drafts / kMoveJournalName;
  if (!exists_no_follow(journal)) return {};
  auto text = read_whole_file(journal, true);
  if (!text) return util::err(text.error().text);
  // The journal is parsed without throwing. Anything other than an object with string "source" and
  // "target" fields is dropped as unusable.
  const util::Json entry = util::Json::parse(*text, nullptr, false);
  if (!entry.is_object() || !entry.contains("source") || !entry["source"].is_string() || !entry.contains("target") ||
      !entry["target"].is_string()) {
    end_markdown_move(drafts);
    return {};
  }
  const std::string source = entry["source"].get<std::string>();
  const std::string target = entry["target"].get<std::string>();
  const fs::path list_file = drafts / kOpenFilesName;
  auto list = read_markdown_open_paths(list_file);
  if (!list) return util::err(list.error());
  // Only the move of an open document is ever journaled.
  if (source == target || !valid_markdown_open_path(source) || !valid_markdown_open_path(target) ||
      (!on_list(*list, source) && !on_list(*list, target))) {
    end_markdown_move(drafts);
    return {};
  }

  const fs::path old_folder = image_folder_of(source);
  const fs::path new_folder = image_folder_of(target);
  const bool folders_differ = old_folder != new_folder;
  const bool at_source = exists_no_follow(source);
  const bool at_target = exists_no_follow(target);
  std::optional<std::string> listed_first;
  // Only the target exists, so the rename of the document happened.
  if (at_target && !at_source) {
    // The document moved: its folder and links follow, unless the folder cannot.
    const bool folder_behind = folders_differ && real_folder_at(old_folder);
    // If the folder cannot follow, because its new name is taken or its rename fails, the document
    // goes back to the source instead.
    if (folder_behind && (exists_no_follow(new_folder) || rename_no_replace(old_folder, new_folder) != 0)) {
      if (int e = rename_no_replace(target, source); e != 0) {
        return util::err(io_error_text("failed to move " + target + " back to", source, e));
      }
      listed_first = source;
    } else {
      // The folder is already at its new name and the old one is gone, so the document's links are
      // rewritten to match.
      if (folders_differ && real_folder_at(new_folder) && !exists_no_follow(old_folder)) {
        if (auto ok = relink(target, old_folder, new_folder); !ok) return ok;
      }
      listed_first = target;
    }
  } else if (at_source && !at_target) {
    // Not started, or undone but for the folder.
    if (folders_differ && real_folder_at(new_folder) && !exists_no_follow(old_folder)) {
      if (int e = rename_no_replace(new_folder, old_folder); e != 0) {
        return util::err(io_error_text("failed to move " + path_text(new_folder) + " back to", old_folder, e));
      }
      if (auto ok = relink(source, new_folder, old_folder); !ok) return ok;
    }
    // When both paths exist, or neither does, nothing is touched and the list stays as it is.
    if (!on_list(*list, source)) listed_first = source;
  }
  // The surviving path moves to the front of the list, the same way markdown_move_file orders it.
  if (listed_first) {
    std::erase_if(*list, [&](const std::string& p) { return p == source || p == target; });
    list->insert(list->begin(), *listed_first);
    if (auto ok = write_markdown_open_paths(list_file, *list); !ok) return ok;
  }
  end_markdown_move(drafts);
  return {};
}

}  // namespace commands
