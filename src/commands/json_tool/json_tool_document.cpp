/*
 * Stores the JSON tool's single document, a mode and a text, as document.json in the tool's
 * folder, and rebuilds large texts from numbered parts. Load accepts only an object with one of
 * the three modes as a string and a string text. Save checks the mode and the size before writing
 * atomically. The parts functions share a TextInParts value: parts must arrive as 0, 1, 2 and so
 * on, any mismatch or overflow resets it, and finishing always empties it.
 */
#include "commands/json_tool/json_tool_document.hpp"

#include <utility>

#include "commands/atomic_write.hpp"
#include "commands/stored_document.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

bool valid_mode(std::string_view mode) { return mode == "auto" || mode == "json" || mode == "yaml"; }

}  // namespace

util::Result<fs::path> json_tool_document_path(const fs::path& data_dir) {
  auto folder = tool_folder(data_dir, "json-tool");
  if (!folder) return util::err(std::move(folder).error());
  return *folder / "document.json";
}

util::Result<util::Json> load_json_tool_document(const fs::path& data_dir) {
  auto path = json_tool_document_path(data_dir);
  if (!path) return util::err(path.error());
  auto value = load_stored_document(*path, kJsonToolDocumentDamaged);
  // A missing file comes back as null and is passed through unchecked.
  if (!value || value->is_null()) return value;
  const auto mode = value->find("mode");
  const auto text = value->find("text");
  if (!value->is_object() || mode == value->end() || !mode->is_string() || !valid_mode(mode->get_ref<const std::string&>()) ||
      text == value->end() || !text->is_string()) {
    return util::err(std::string(kJsonToolDocumentDamaged) + "unexpected content");
  }
  return value;
}

util::Status save_json_tool_document(const fs::path& data_dir, const std::string& mode, std::string text) {
  if (!valid_mode(mode)) return util::err(std::string(kJsonToolBadMode));
  // The escaped form is never shorter than the text: refuse before building it.
  if (text.size() > kMaxJsonToolDocumentBytes) return util::err(std::string(kJsonToolDocumentTooLarge));
  util::SortedJson document{{"mode", mode}, {"text", std::move(text)}};
  auto stored = stored_document_text(document, kMaxJsonToolDocumentBytes, kJsonToolDocumentTooLarge);
  if (!stored) return util::err(std::move(stored).error());
  auto path = json_tool_document_path(data_dir);
  if (!path) return util::err(path.error());
  return atomic_write(*path, *stored);
}

util::Status add_json_tool_document_part(state::AppState::TextInParts& gathered, std::uint32_t index,
                                         std::string_view text) {
  // Index 0 always starts over, dropping any earlier unfinished sequence.
  if (index == 0) gathered = {};
  if (index != gathered.parts) {
    gathered = {};
    return util::err(std::string(kJsonToolPartsIncomplete));
  }
  // Compared as remaining room rather than as a sum, which cannot overflow because this check
  // keeps gathered.text within the limit.
  if (text.size() > kMaxJsonToolDocumentBytes - gathered.text.size()) {
    gathered = {};
    return util::err(std::string(kJsonToolDocumentTooLarge));
  }
  gathered.text.append(text);
  ++gathered.parts;
  return {};
}

util::Result<std::string> finish_json_tool_document_parts(state::AppState::TextInParts& gathered, std::uint32_t parts,
                                                          std::string_view last) {
  state::AppState::TextInParts taken = std::exchange(gathered, {});
  // parts counts only the pieces stored so far: after pieces 0 and 1, parts must be 2 and last is
  // the third piece. Zero is refused, so a save with parts follows at least one part.
  if (taken.parts != parts || parts == 0) return util::err(std::string(kJsonToolPartsIncomplete));
  if (last.size() > kMaxJsonToolDocumentBytes - taken.text.size())
    return util::err(std::string(kJsonToolDocumentTooLarge));
  taken.text.append(last);
  return std::move(taken.text);
}

}  // namespace commands
