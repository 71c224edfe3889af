#pragma once
// The page's native file dialog. Like "window.set_title", the call belongs to the shell,
// not to the command table: "dialog.open_files" with {"title": text, "multiple": bool}
// shows the platform's open dialog over the calling window and answers the chosen paths
// as a list of texts, an empty list when the user cancelled. "multiple" (default true)
// false lets the user pick one file only (the SSH tool's private key).

#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "util/json.hpp"

namespace webui {

inline constexpr std::string_view kOpenFilesCall = "dialog.open_files";

// Asks `shell` for the dialog over window `label` and answers through `respond` once the
// user chose (from a task of `runtime`). Arguments other than a text title are refused.
// Thread-safe; `shell` and `runtime` must outlive the answer.
void open_files(platform::Shell& shell, platform::Runtime& runtime, std::string label, const util::Json& args,
                lib::Responder respond);

}  // namespace webui
