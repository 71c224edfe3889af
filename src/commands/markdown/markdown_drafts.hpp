#pragma once
// Drafts: unsaved documents kept as two files in the drafts folder, "<id>.md" (the body)
// and "<id>.title", and their migration out of the record store where older versions
// kept them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

struct MarkdownDraftData {
  std::string title;
  std::string body;
  static constexpr std::string_view kRecordName = "MarkdownDraftData";
  template <class F>
  static void fields(F& f, MarkdownDraftData& r) {
    f.defaulted("title", r.title);
    f.defaulted("body", r.body);
  }
  util::Json to_json() const;
};

struct MarkdownDraft {
  std::string record_id;
  MarkdownDraftData data;
  std::string updated_at;  // the body file's modification time, "" when unreadable
  util::Json to_json() const;
};

inline constexpr std::string_view kUntitledDraftText = "未命名草稿";
inline constexpr std::string_view kDraftConflictText = "旧文档与同名草稿内容不同，已保留两份数据";

// Writes the title file, then the body file, each in one step; a new id when none is
// given. Answers the id used.
util::Result<std::string> save_markdown_draft_in(const std::filesystem::path& drafts,
                                                 const std::optional<std::string>& draft_id, const std::string& title,
                                                 const std::string& body);
util::Status delete_markdown_draft_in(const std::filesystem::path& drafts, const std::string& draft_id);

// Moves the store's "markdown" records into draft files, then removes them from the
// store; the caller holds the store lock throughout.
util::Status migrate_markdown_drafts(store::Store& store, const std::filesystem::path& drafts);

// The drafts of the folder, newest first.
util::Result<std::vector<MarkdownDraft>> list_markdown_drafts_in(const std::filesystem::path& drafts);

}  // namespace commands
