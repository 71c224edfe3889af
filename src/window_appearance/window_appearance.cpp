/*
 * Maps the interface's appearance ids to a window theme, a material and a material state, and
 * applies one of them to a window. find_appearance scans a fixed table. set_window_appearance
 * looks the id up, then sets the theme, clears the material and applies the new one on the main
 * thread through invoke_main, stopping at the first failure. register_commands exposes that as
 * "set_window_appearance" and adds "window_glass_mode", which always answers the constant glass
 * mode.
 */
#include "window_appearance/window_appearance.hpp"

#include <array>

#include "platform/main_thread.hpp"

namespace window_appearance {
namespace {

using platform::Material;
using platform::MaterialState;
using platform::WindowTheme;

// The ids are distinct, so the first match is the only one. Only "clear" uses kHudWindow with
// kActive; every other entry uses kUnderWindowBackground with kNotSet.
constexpr std::array<Appearance, 10> kAppearances{{
    {"snow", WindowTheme::kLight, Material::kUnderWindowBackground, MaterialState::kNotSet},
    {"ocean", WindowTheme::kDark, Material::kUnderWindowBackground, MaterialState::kNotSet},
    {"coral", WindowTheme::kLight, Material::kUnderWindowBackground, MaterialState::kNotSet},
    {"clear", WindowTheme::kLight, Material::kHudWindow, MaterialState::kActive},
    {"forest", WindowTheme::kDark, Material::kUnderWindowBackground, MaterialState::kNotSet},
    {"silver", WindowTheme::kLight, Material::kUnderWindowBackground, MaterialState::kNotSet},
    {"graphite", WindowTheme::kDark, Material::kUnderWindowBackground, MaterialState::kNotSet},
    {"seaglass", WindowTheme::kLight, Material::kUnderWindowBackground, MaterialState::kNotSet},
    {"vermilion", WindowTheme::kDark, Material::kUnderWindowBackground, MaterialState::kNotSet},
    {"landscape", WindowTheme::kDark, Material::kUnderWindowBackground, MaterialState::kNotSet},
}};

}  // namespace

std::optional<Appearance> find_appearance(std::string_view id) {
  for (const auto& a : kAppearances) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

lib::net::awaitable<util::Status> set_window_appearance(platform::Shell& shell, std::string window, std::string theme) {
  auto appearance = find_appearance(theme);
  // An unknown id fails before any main-thread work, so the window is left as it was.
  if (!appearance) co_return util::err(std::string(kUnknownAppearanceText));
  // Built outside the co_await: g++ 12 mis-destroys lambda captures that are
  // temporaries of an await expression.
  std::function<util::Status()> work = [&shell, window, a = *appearance]() -> util::Status {
    // A failed theme stops the steps before the material is touched.
    if (auto r = shell.set_window_theme(window, a.theme); !r) return r;
    // Clearing first is what keeps one material per window; a failed clear keeps the old one.
    if (auto r = shell.clear_material(window); !r) return r;
    return shell.apply_material(window, a.material, a.state);
  };
  auto done = co_await platform::invoke_main(shell, std::move(work));
  co_return done;
}

void register_commands(lib::Dispatcher& dispatcher) {
  dispatcher.async("set_window_appearance", {"theme"},
                   [](lib::Context ctx, std::string theme) -> lib::net::awaitable<lib::Reply> {
                     auto set = co_await set_window_appearance(ctx.shell, ctx.window, std::move(theme));
                     // A failure becomes a text error reply; success answers null.
                     if (!set) co_return lib::text_error(set.error());
                     co_return util::Json(nullptr);
                   });
  dispatcher.sync("window_glass_mode", {}, [](lib::Context&) -> lib::Reply { return util::Json(kGlassMode); });
}

}  // namespace window_appearance
