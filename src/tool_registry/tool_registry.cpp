/*
 * Turns the tool manifest linked into the program into ToolDefinition records. ToolList::get
 * parses it on first use and keeps the list in a function-local static, and find_available
 * searches that list in manifest order.
 */
#include "tool_registry/tool_registry.hpp"

#include "crash/panic.hpp"

namespace embedded {
extern const unsigned char tool_manifest[];
extern const std::size_t tool_manifest_size;
}  // namespace embedded

namespace tool_registry {

util::Result<std::vector<ToolDefinition>> parse_manifest(std::string_view text) {
  auto tools = record::decode_text<std::vector<ToolDefinition>>(text);
  if (!tools) return util::err(tools.error());
  return std::move(*tools);
}

std::string_view embedded_manifest() {
  return {reinterpret_cast<const char*>(embedded::tool_manifest), embedded::tool_manifest_size};
}

namespace tools {

const std::vector<ToolDefinition>& ToolList::get() const {
  // The static is initialised once, even when the first calls come from several threads at once,
  // and a failed parse goes to crash::panic inside that initialiser.
  static const std::vector<ToolDefinition> list = [] {
    auto parsed = parse_manifest(embedded_manifest());
    if (!parsed) crash::panic(std::string(kBadManifestText) + ": " + parsed.error());
    return std::move(*parsed);
  }();
  return list;
}

}  // namespace tools

const ToolDefinition* find_available(std::string_view id) {
  // The first match wins, so for a duplicated id the earlier available entry is the one found.
  for (const auto& tool : tools::TOOLS) {
    if (tool.available && tool.id == id) return &tool;
  }
  return nullptr;
}

}  // namespace tool_registry
