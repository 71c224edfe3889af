#pragma once
// What the native core needs of the window shell. The GTK shell implements it for the
// application; the headless shell implements it for tests and kavo-invoke.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace platform {

inline constexpr std::string_view kBundleIdentifier = "com.kavovelto.app";

// An ordered per-call channel from a command to the window that called it.
class Channel {
 public:
  virtual ~Channel() = default;
  // False once the window that created the channel is gone or reloaded.
  virtual bool send(const util::Json& message) = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

class Shell {
 public:
  virtual ~Shell() = default;

  // The per-user application local data directory (not created here).
  virtual util::Result<std::filesystem::path> app_local_data_dir() const;
  virtual util::Result<std::filesystem::path> home_dir() const;

  // Sends a global event to every window.
  virtual void emit(std::string_view event, const util::Json& payload) = 0;

  // The channel that a command argument names, or nullptr when it names none.
  virtual ChannelPtr channel(std::string_view window, const util::Json& arg) = 0;

  // Runs `f` on the main thread, after what is already queued there.
  virtual void post_main(std::function<void()> f) = 0;

  virtual bool has_window(std::string_view label) const = 0;

  // Gives a window the compiled-in application icon.
  virtual util::Status set_window_icon(std::string_view /*label*/) { return {}; }
  // Applies the under-window translucency to a window, where the desktop offers one.
  virtual util::Status apply_translucency(std::string_view /*label*/) { return {}; }
};

// "$XDG_DATA_HOME/<bundle id>", or "~/.local/share/<bundle id>" when XDG_DATA_HOME is
// unset, empty or relative.
util::Result<std::filesystem::path> default_app_local_data_dir();
util::Result<std::filesystem::path> default_home_dir();

}  // namespace platform
