#pragma once
// What the JSON/YAML tool keeps between openings: the text in its editor and the syntax
// the user chose, as one JSON object {"mode", "text"} in "json-tool/document.json" under
// the data directory. The text is the user's own input and may be large; it is bounded
// only by kMaxJsonToolDocumentBytes of file content. Everything here blocks the calling
// thread (callers run it on the blocking pool); no lock of our own is taken.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "state/app_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::size_t kMaxJsonToolDocumentBytes = std::size_t{64} << 20;  // 64 MiB
inline constexpr std::string_view kJsonToolWindow = "tool-json";

// The refusals and failures the page shows as they are.
inline constexpr std::string_view kJsonToolDocumentTooLarge = "文档超过 64 MiB，无法保留";
inline constexpr std::string_view kJsonToolDocumentDamaged = "JSON 工具保留的文档已损坏：";
inline constexpr std::string_view kJsonToolWrongWindow = "JSON 工具的文档只能从 JSON 工具窗口读写";
inline constexpr std::string_view kJsonToolBadMode = "无效的语法模式";
inline constexpr std::string_view kJsonToolPartsIncomplete = "文档的分段不完整，未能保留";

// The file's path; creates the folder "json-tool" on the way.
util::Result<std::filesystem::path> json_tool_document_path(const std::filesystem::path& data_dir);

// {"mode", "text"} as last kept, or null when nothing is kept. A file of another shape
// answers the damaged text.
util::Result<util::Json> load_json_tool_document(const std::filesystem::path& data_dir);

// Replaces the kept document in one step (0600). `mode` is "auto", "json" or "yaml".
// Past the bound nothing is written and the old file stays.
util::Status save_json_tool_document(const std::filesystem::path& data_dir, const std::string& mode, std::string text);

// A long text sent in parts: part 0 starts it again (whatever came before), each later
// part must follow the one before. A part out of order, or one that takes the text past
// kMaxJsonToolDocumentBytes, is refused and drops what was gathered.
util::Status add_json_tool_document_part(state::AppState::TextInParts& gathered, std::uint32_t index,
                                         std::string_view text);

// The gathered text followed by `last`, when exactly `parts` parts came before it; the
// gathered text is dropped either way.
util::Result<std::string> finish_json_tool_document_parts(state::AppState::TextInParts& gathered, std::uint32_t parts,
                                                          std::string_view last);

}  // namespace commands
