/*
 * Turns a page's "dialog.open_files" or "dialog.save_file" call into a native file dialog and
 * answers the call with the chosen paths. read_request checks the arguments, with read_filters
 * checking the filter list, and any malformed argument refuses the call before a dialog opens.
 * handle_dialog_call then splits a one-shot channel. The sender goes with the request to the
 * shell's dialog. The receiver goes into a task spawned on the runtime, which waits for the paths
 * and answers through the call's respond function. The task is spawned before the dialog is asked
 * for.
 */
#include "webui/dialog_call.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/one_shot.hpp"

namespace webui {
namespace {

// A file-type filter list, or nothing when it is not one.
std::optional<std::vector<platform::DialogFilter>> read_filters(const util::Json& value) {
  std::vector<platform::DialogFilter> filters;
  // A value that is not an array is refused, but an empty array is accepted and yields no filters.
  if (!value.is_array()) return std::nullopt;
  for (const auto& entry : value) {
    // For an entry that is not an object, both iterators are set to that entry's end, so the check
    // below refuses it without searching it.
    auto name = entry.is_object() ? entry.find("name") : entry.end();
    auto extensions = entry.is_object() ? entry.find("extensions") : entry.end();
    if (name == entry.end() || !name->is_string() || extensions == entry.end() || !extensions->is_array()) {
      return std::nullopt;
    }
    platform::DialogFilter filter{name->get<std::string>(), {}};
    for (const auto& ext : *extensions) {
      // One bad extension refuses the whole list, not just its filter. A filter whose extensions
      // array is empty is still accepted.
      if (!ext.is_string() || ext.get<std::string>().empty()) return std::nullopt;
      filter.extensions.push_back(ext.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The request a call's arguments describe, or the refusal text.
util::Result<platform::DialogRequest> read_request(const lib::Invocation& call) {
  const util::Json& args = call.args;
  // Any command other than the save call is read as an open call, which relies on owns_dialog_call
  // having been checked.
  const bool save = call.command == kSaveFileCall;
  std::string refusal = save ? "dialog.save_file needs a text title, a text suggested_name and a filter list"
                             : "dialog.open_files needs a text title, a boolean multiple and a filter list";
  if (!args.is_object()) return util::err(refusal);
  platform::DialogRequest request;
  request.window = call.window;
  // Starts as a multi-file open, so an absent "multiple" means many files. Only an explicit false,
  // handled below, narrows it to kOpenFile.
  request.kind = save ? platform::DialogKind::kSave : platform::DialogKind::kOpenFiles;
  // Keys of the other dialog, or unknown ones, are ignored; a known key of the wrong kind is refused.
  for (const auto& [key, value] : args.items()) {
    if (key == "title") {
      if (!value.is_string()) return util::err(refusal);
      request.title = value.get<std::string>();
    } else if (key == "filters") {
      auto filters = read_filters(value);
      if (!filters) return util::err(refusal);
      request.filters = std::move(*filters);
    } else if (!save && key == "multiple") {
      if (!value.is_boolean()) return util::err(refusal);
      if (!value.get<bool>()) request.kind = platform::DialogKind::kOpenFile;
    } else if (save && key == "suggested_name") {
      if (!value.is_string()) return util::err(refusal);
      request.suggested_name = value.get<std::string>();
    }
  }
  return request;
}

}  // namespace

bool owns_dialog_call(std::string_view command) { return command == kOpenFilesCall || command == kSaveFileCall; }

void handle_dialog_call(platform::Shell& shell, platform::Runtime& runtime, lib::Invocation call) {
  auto request = read_request(call);
  if (!request) {
    call.respond(lib::Outcome::kRejected, util::Json(request.error()));
    return;
  }
  const bool save = request->kind == platform::DialogKind::kSave;
  // The shell gets the sender and the spawned task gets the receiver, so the answer does not
  // depend on which thread the dialog finishes on.
  auto [sender, receiver] = platform::OneShot<std::vector<std::filesystem::path>>::make();
  // The receiver waits on the runtime: the dialog answers on whatever thread it ends on.
  auto waiting = std::make_shared<decltype(receiver)>(std::move(receiver));
  runtime.spawn(std::string(call.command), [waiting, save, respond = std::move(call.respond)]()
                                               -> platform::net::awaitable<void> {
    auto paths = co_await waiting->receive();
    // A receive that yields no value is answered like a cancel: null for save and [] for open.
    auto chosen = paths.value_or(std::vector<std::filesystem::path>{});
    if (save) {
      // Only the first path is used for a save.
      respond(lib::Outcome::kOk, chosen.empty() ? util::Json(nullptr) : util::Json(chosen.front().string()));
      co_return;
    }
    util::Json list = util::Json::array();
    for (const auto& p : chosen) list.push_back(p.string());
    respond(lib::Outcome::kOk, std::move(list));
  });
  // `save` was read from the request before this move, so the task never touches the moved
  // request.
  shell.file_dialog(std::move(*request), std::move(sender));
}

}  // namespace webui
