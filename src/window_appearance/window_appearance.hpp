#pragma once
// Window appearance: the ten appearance ids of the interface, the theme each gives its
// window and the material drawn behind the page.
//
// Linux desktops have no under-window materials of their own, so the shell keeps one
// material per window (each call replaces it) and shows what the screen can; the glass
// mode is "none" and the interface paints its own page background.

#include <optional>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "platform/shell.hpp"

namespace window_appearance {

inline constexpr std::string_view kUnknownAppearanceText = "Unknown appearance";
inline constexpr std::string_view kGlassMode = "none";

struct Appearance {
  std::string_view id;
  platform::WindowTheme theme;
  platform::Material material;
  platform::MaterialState state;
};

// Exact, case-sensitive lookup.
std::optional<Appearance> find_appearance(std::string_view id);

// Sets the window's theme, then replaces its material, on the main thread.
lib::net::awaitable<util::Status> set_window_appearance(platform::Shell& shell, std::string window, std::string theme);

// set_window_appearance, window_glass_mode
void register_commands(lib::Dispatcher& dispatcher);

}  // namespace window_appearance
