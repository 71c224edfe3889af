#pragma once
// The page's native file dialogs. Like "window.set_title", these calls belong to the
// shell, not to the command table:
//   "dialog.open_files" {title, multiple, filters} → the chosen paths as a list of texts,
//       an empty list when the user cancelled. "multiple" (default true) false lets the
//       user pick one file only (the SSH tool's private key).
//   "dialog.save_file"  {title, suggested_name, filters} → the chosen path as a text, or
//       null when the user cancelled. The dialog itself asks before replacing a file.
// "filters" is a list of {name, extensions: ["json", …]}; none shows every file. A chosen
// path enters the file-system scope, so the page may read or write it afterwards.

#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "util/json.hpp"

namespace webui {

inline constexpr std::string_view kOpenFilesCall = "dialog.open_files";
inline constexpr std::string_view kSaveFileCall = "dialog.save_file";

bool owns_dialog_call(std::string_view command);

// REQUIRES: owns_dialog_call(call.command). Asks `shell` for the dialog over the calling
// window and answers through `call.respond` once the user chose (from a task of
// `runtime`); malformed arguments are refused at once. Thread-safe; `shell` and
// `runtime` must outlive the answer.
void handle_dialog_call(platform::Shell& shell, platform::Runtime& runtime, lib::Invocation call);

}  // namespace webui
