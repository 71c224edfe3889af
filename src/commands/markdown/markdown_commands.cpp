/*
 * Registers the Markdown tool's commands with the dispatcher and turns each underlying result into
 * a reply. Every handler runs synchronously. It resolves the drafts folder or passes the shell on,
 * calls the draft, file, move, image or link function, and converts the outcome: a failure becomes
 * a text error, a plain success becomes JSON null, and a value becomes its JSON form. Listing
 * drafts first moves any drafts still in the record store into draft files, holding the store lock
 * only for that step.
 */
#include "commands/markdown/markdown_commands.hpp"

#include "commands/markdown/markdown_drafts.hpp"
#include "commands/markdown/markdown_files.hpp"
#include "commands/markdown/markdown_links.hpp"
#include "commands/markdown/markdown_move.hpp"
#include "commands/markdown/markdown_paths.hpp"
#include "lib/dispatcher.hpp"
#include "state/app_state.hpp"

namespace commands {

namespace {

// A successful Status has no value, so the page receives JSON null rather than an empty reply.
lib::Reply null_or_error(const util::Status& s) {
  if (!s) return lib::text_error(s.error());
  return util::Json(nullptr);
}

// The requires-expression picks the branch at compile time. When the carried value has has_value()
// (an optional), an empty one answers null and a filled one answers its content. Any other value
// is converted to JSON directly.
template <class T>
lib::Reply value_or_error(util::Result<T> r) {
  if (!r) return lib::text_error(std::move(r).error());
  if constexpr (requires { r->has_value(); }) {
    if (!*r) return util::Json(nullptr);
    return util::Json(**r);
  } else {
    return util::Json(std::move(*r));
  }
}

// Each item must provide to_json(); an empty range answers [].
util::Json json_list(const auto& items) {
  util::Json out = util::Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// Migration must finish before the folder is read, or drafts still in the store would be missing
// from the list. Any migration failure, including a conflict, fails the listing.
util::Result<std::vector<MarkdownDraft>> list_drafts(lib::Context& ctx) {
  auto dir = markdown_drafts_dir(ctx.shell);
  if (!dir) return util::err(dir.error());
  {
    // This block limits the lock to the migration, so the lock is released before the folder is
    // scanned.
    auto store = ctx.state.store.lock();
    if (!store) return util::err("store lock poisoned");
    if (auto moved = migrate_markdown_drafts(**store, *dir); !moved) return util::err(moved.error());
  }
  return list_markdown_drafts_in(*dir);
}

}  // namespace

void register_markdown_commands(lib::Dispatcher& d) {
  using OptText = std::optional<std::string>;
  // The name list gives the argument keys for the lambda's parameters in the same order.
  d.sync("save_markdown_draft", {"draftId", "title", "body"},
         [](lib::Context& ctx, OptText id, std::string title, std::string body) -> lib::Reply {
           auto dir = markdown_drafts_dir(ctx.shell);
           if (!dir) return lib::text_error(dir.error());
           // A null draftId makes save_markdown_draft_in choose a new id. The reply is the id
           // actually used, so the page can keep saving under it.
           return value_or_error(save_markdown_draft_in(*dir, id, title, body));
         });
  d.sync("delete_markdown_draft", {"draftId"}, [](lib::Context& ctx, std::string id) -> lib::Reply {
    auto dir = markdown_drafts_dir(ctx.shell);
    if (!dir) return lib::text_error(dir.error());
    return null_or_error(delete_markdown_draft_in(*dir, id));
  });
  d.sync("list_markdown_drafts", {}, [](lib::Context& ctx) -> lib::Reply {
    auto drafts = list_drafts(ctx);
    if (!drafts) return lib::text_error(drafts.error());
    return json_list(*drafts);
  });
  d.sync("remember_markdown_open_file", {"path"}, [](lib::Context& ctx, std::string path) -> lib::Reply {
    return null_or_error(remember_markdown_open_file(ctx.shell, path));
  });
  d.sync("forget_markdown_open_file", {"path"}, [](lib::Context& ctx, std::string path) -> lib::Reply {
    return null_or_error(forget_markdown_open_file(ctx.shell, path));
  });
  d.sync("list_markdown_open_files", {"legacyPaths"},
         [](lib::Context& ctx, std::optional<std::vector<std::string>> legacy) -> lib::Reply {
           // The page's legacyPaths is optional and matters only when no open-files list exists
           // yet.
           return value_or_error(list_markdown_open_files(ctx.shell, legacy));
         });
  d.sync("reveal_markdown_open_file", {"path"}, [](lib::Context& ctx, std::string path) -> lib::Reply {
    return null_or_error(reveal_markdown_open_file(ctx.shell, path));
  });
  d.sync("markdown_list_folder", {"sourcePath"}, [](lib::Context& ctx, std::string source) -> lib::Reply {
    return value_or_error(markdown_list_folder(ctx.shell, source));
  });
  d.sync("markdown_write_file", {"path", "expected", "body", "overwrite"},
         [](lib::Context& ctx, std::string path, OptText expected, std::string body, bool overwrite) -> lib::Reply {
           return value_or_error(markdown_write_file(ctx.shell, path, expected, body, overwrite));
         });
  d.sync("markdown_move_file", {"sourcePath", "targetPath", "expected"},
         [](lib::Context& ctx, std::string source, std::string target, std::string expected) -> lib::Reply {
           // The open-list writer is passed in for markdown_move_file to use.
           return value_or_error(markdown_move_file(ctx.shell, source, target, expected, write_markdown_open_paths));
         });
  d.sync("markdown_prepare_images", {"sourcePath", "targetPath", "hrefs"},
         [](lib::Context& ctx, OptText source, std::string target, std::vector<std::string> hrefs) -> lib::Reply {
           // Each mapped entry is turned into JSON by json_list, so an empty hrefs list answers
           // [].
           auto mapped = markdown_prepare_images(ctx.shell, source, target, hrefs);
           if (!mapped) return lib::text_error(mapped.error());
           return json_list(*mapped);
         });
  d.sync("save_markdown_image", {"documentPath", "fileName", "bytes", "sourcePath"},
         [](lib::Context& ctx, OptText document, std::string file_name, std::optional<std::vector<std::uint8_t>> bytes,
            OptText source) -> lib::Reply {
           return value_or_error(save_markdown_image(ctx.shell, document, file_name, bytes, source));
         });
  d.sync("markdown_open_link", {"sourcePath", "href"},
         [](lib::Context& ctx, OptText source, std::string href) -> lib::Reply {
           return value_or_error(markdown_open_link(ctx.shell, source, href));
         });
}

}  // namespace commands
