/*
 * Keeps Markdown drafts as a body file and a title file per id, and gives their JSON form to the
 * page. A save writes the title, then the body, each in one step. A listing scans the folder for
 * body files, attaches each title (or the untitled text) and the body's modification time, and
 * sorts newest first. Migration copies every live "markdown" record from the store into these
 * files and deletes the store's records only after all of them are in place.
 */
#include "commands/markdown/markdown_drafts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "commands/atomic_write.hpp"
#include "commands/markdown/markdown_paths.hpp"
#include "record/record.hpp"
#include "util/random.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkdownTool = "markdown";

// Callers pass an id that has passed validate_draft_id, or the 32-character stem checked in the
// listing.
fs::path body_file(const fs::path& drafts, const std::string& id) { return drafts / (id + ".md"); }
fs::path title_file(const fs::path& drafts, const std::string& id) { return drafts / (id + ".title"); }

// The modification time, seconds plus nanoseconds, is converted to a system_clock time point and
// written as RFC 3339 text. That text becomes updated_at.
std::string modified_at(const struct stat& st) {
  using namespace std::chrono;
  auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return util::rfc3339(system_clock::time_point(duration_cast<system_clock::duration>(since)));
}

}  // namespace

util::Json MarkdownDraftData::to_json() const {
  util::Json out = util::Json::object();
  out["title"] = title;
  out["body"] = body;
  return out;
}

util::Json MarkdownDraft::to_json() const {
  util::Json out = util::Json::object();
  out["record_id"] = record_id;
  out["data"] = data.to_json();
  out["updated_at"] = updated_at;
  return out;
}

util::Result<std::string> save_markdown_draft_in(const fs::path& drafts, const std::optional<std::string>& draft_id,
                                                 const std::string& title, const std::string& body) {
  // A generated id is validated like a caller's, so nothing is written for an id the check
  // refuses.
  std::string id = draft_id ? *draft_id : util::random_hex128();
  if (auto ok = validate_draft_id(id); !ok) return util::err(ok.error());
  std::error_code ec;
  fs::create_directories(drafts, ec);
  if (ec) return util::err("failed to create " + drafts.string() + ": " + ec.message());
  // The title goes first because the listing keys on the body file. A save cut off between the two
  // writes leaves only a title file, which is never listed.
  if (auto ok = atomic_write(title_file(drafts, id), title); !ok) return util::err(ok.error());
  if (auto ok = atomic_write(body_file(drafts, id), body); !ok) return util::err(ok.error());
  // What a save killed mid-write left here goes once it is old, as beside documents.
  remove_stale_temp_files(drafts);
  return id;
}

util::Status delete_markdown_draft_in(const fs::path& drafts, const std::string& draft_id) {
  if (auto ok = validate_draft_id(draft_id); !ok) return ok;
  // A file that is already gone is skipped, so deleting twice succeeds. If unlinking the body
  // fails, the title is left in place.
  for (const fs::path& file : {body_file(drafts, draft_id), title_file(drafts, draft_id)}) {
    if (!exists_no_follow(file)) continue;
    if (::unlink(file.c_str()) != 0) return util::err(io_error_text("failed to remove", file, errno));
  }
  return {};
}

util::Status migrate_markdown_drafts(store::Store& store, const fs::path& drafts) {
  auto records = store.list_records(kMarkdownTool);
  if (!records) return util::err(records.error());
  // With no records there is nothing to migrate or delete.
  if (records->empty()) return {};
  for (const auto& r : *records) {
    // Deleted records are not copied, but delete_records_for_tool still removes them at the end.
    if (r.deleted) continue;
    auto data = record::decode_text<MarkdownDraftData>(r.data_json);
    if (!data) return util::err(data.error());
    if (auto ok = validate_draft_id(r.record_id); !ok) return ok;
    const fs::path body = body_file(drafts, r.record_id);
    struct stat st {};
    // When no body file exists yet, the record becomes a new draft under the same id.
    if (::stat(body.c_str(), &st) != 0) {
      auto saved = save_markdown_draft_in(drafts, r.record_id, data->title, data->body);
      if (!saved) return util::err(saved.error());
      continue;
    }
    auto text = read_whole_file(body, true);
    if (!text) return util::err(text.error().text);
    // The same draft already moved by an earlier, interrupted run: only its title may
    // still be missing. A different body is the user's work twice; keep both.
    if (*text != data->body) return util::err(std::string(kDraftConflictText));
    if (auto ok = atomic_write(title_file(drafts, r.record_id), data->title); !ok) return ok;
  }
  // This is reached only when every live record has its files, so the store copies are no longer
  // needed.
  return store.delete_records_for_tool(kMarkdownTool);
}

util::Result<std::vector<MarkdownDraft>> list_markdown_drafts_in(const fs::path& drafts) {
  std::error_code ec;
  // Creating the folder first makes a fresh installation list an empty set instead of failing.
  fs::create_directories(drafts, ec);
  if (ec) return util::err("failed to create " + drafts.string() + ": " + ec.message());
  fs::directory_iterator it(drafts, ec);
  if (ec) return util::err("failed to read " + path_text(drafts) + ": " + ec.message());
  std::vector<MarkdownDraft> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    const std::string name = entry.filename().native();
    // 35 characters is a 32-character id plus ".md". Title files and other names are skipped.
    if (name.size() != 35 || !name.ends_with(".md")) continue;
    const std::string stem = name.substr(0, 32);
    if (!validate_draft_id(stem)) continue;
    auto body = read_whole_file(entry, true);
    // An unreadable body fails the whole listing, while an unreadable title only falls back to
    // kUntitledDraftText.
    if (!body) return util::err(body.error().text);
    MarkdownDraft draft;
    draft.record_id = stem;
    draft.data.body = std::move(*body);
    if (auto title = read_whole_file(title_file(drafts, stem), true)) {
      draft.data.title = std::move(*title);
    } else {
      draft.data.title = kUntitledDraftText;
    }
    struct stat st {};
    if (::stat(entry.c_str(), &st) == 0) draft.updated_at = modified_at(st);
    out.push_back(std::move(draft));
  }
  if (ec) return util::err("failed to read " + path_text(drafts) + ": " + ec.message());
  // The comparison is descending on the updated_at text. A draft whose stat failed has "" and
  // therefore sorts last. stable_sort keeps equal times in directory order.
  std::stable_sort(out.begin(), out.end(),
                   [](const MarkdownDraft& a, const MarkdownDraft& b) { return a.updated_at > b.updated_at; });
  return out;
}

}  // namespace commands
