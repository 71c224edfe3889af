#pragma once
// The tools of the toolbox, read from the manifest compiled into the program
// ("tool-manifest.json", the same list the interface carries).

#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"
#include "util/result.hpp"

namespace tool_registry {

struct ToolDefinition {
  std::string id;
  std::string name;
  bool available = false;

  static constexpr std::string_view kRecordName = "ToolDefinition";
  // summary and accent belong to the interface.
  static constexpr record::Unknown kUnknown = record::Unknown::kIgnore;
  template <class F>
  static void fields(F& f, ToolDefinition& r) {
    f.required("id", r.id);
    f.required("name", r.name);
    f.required("available", r.available);
  }
};

inline constexpr std::string_view kBadManifestText = "tool-manifest.json must contain valid tool definitions";

// A JSON array of tool objects, in order.
util::Result<std::vector<ToolDefinition>> parse_manifest(std::string_view text);

// The compiled-in manifest text.
std::string_view embedded_manifest();

namespace tools {

// The process-wide tool list, parsed from the embedded manifest on first use; a
// manifest that does not parse is a broken build and panics.
class ToolList {
 public:
  const std::vector<ToolDefinition>& get() const;
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
};
inline constexpr ToolList TOOLS{};

}  // namespace tools

// The first available tool with exactly this id, or nullptr.
const ToolDefinition* find_available(std::string_view id);

}  // namespace tool_registry
