#pragma once
// The named character references of HTML, as the preview's Markdown reader decodes them
// in link destinations ("&amp;" → "&", "&sol;" → "/").

#include <optional>
#include <string_view>

namespace commands {

// The UTF-8 text `name` (between "&" and ";", case as written) stands for; nullopt when
// HTML names no such reference.
std::optional<std::string_view> html_entity(std::string_view name);

}  // namespace commands
