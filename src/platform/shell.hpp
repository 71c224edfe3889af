#pragma once
// What the native core needs of the window shell. The GTK shell implements it for the
// application; the headless shell implements it for tests and kavo-invoke.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_scope.hpp"
#include "platform/one_shot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace platform {

inline constexpr std::string_view kBundleIdentifier = "com.kavovelto.app";
// What a main-thread call answers when the loop ended before it could run.
inline constexpr std::string_view kClosedChannelText = "channel closed";

enum class WindowTheme { kLight, kDark };
// The desktop materials a window can show behind its page; a window holds at most one.
enum class Material { kUnderWindowBackground, kHudWindow };
enum class MaterialState { kNotSet, kActive };

struct WindowSpec {
  std::string label;
  std::string path;  // page path on the app origin, e.g. "/?tool=ssh"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// Which addresses the opener hands to the desktop: the interface's own links are https
// only; a command that checked a link itself may also open http and mailto addresses.
enum class OpenerSchemes { kHttps, kWebAndMail };

enum class DialogKind { kOpenFiles, kPickFolder, kSave, kOpenFile };
// One entry of a dialog's file-type choice: "JSON" with {"json"}. Extensions without the dot.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct DialogRequest {
  DialogKind kind = DialogKind::kOpenFiles;
  std::string window;  // the parent window's label
  std::string title;
  std::optional<std::filesystem::path> start_dir;
  std::string suggested_name;  // kSave only
  std::vector<DialogFilter> filters;  // none: every file
};
// The chosen paths; empty when the user cancelled.
using DialogReply = OneShot<std::vector<std::filesystem::path>>;

// An ordered per-call channel from a command to the window that called it.
class Channel {
 public:
  virtual ~Channel() = default;
  // False once the window that created the channel is gone or reloaded.
  virtual bool send(const util::Json& message) = 0;
  // The same for a message already written as compact JSON text (as util::dump_compact
  // writes it), for messages too large to build as a tree: terminal output. A shell that
  // can deliver text as it is overrides this; here it is read back and sent.
  virtual bool send_text(std::string message);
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
  virtual util::Status apply_translucency(std::string_view label) {
    return apply_material(label, Material::kUnderWindowBackground, MaterialState::kNotSet);
  }

  // Window operations: main thread only. Errors are the shell's texts.
  virtual util::Status create_window(const WindowSpec& wanted);
  virtual util::Status show_window(std::string_view label);
  virtual util::Status unminimize_window(std::string_view label);
  virtual util::Status focus_window(std::string_view label);
  virtual util::Status set_window_theme(std::string_view label, WindowTheme theme);
  // Removes the window's material; apply replaces, so materials never stack.
  virtual util::Status clear_material(std::string_view label);
  virtual util::Status apply_material(std::string_view label, Material material, MaterialState state);

  // Opens an address with the desktop's default handler; any scheme outside `schemes` is
  // refused.
  virtual util::Status open_url(std::string_view url, OpenerSchemes schemes = OpenerSchemes::kHttps);
  // Shows a file in the desktop's file manager (its folder when no manager answers).
  virtual util::Status reveal_path(const std::filesystem::path& path);
  // Asks the user for paths; answers on `reply` from whichever thread the dialog ends on.
  // Any thread.
  virtual void file_dialog(DialogRequest request, DialogReply::Sender reply);

  // The paths the interface was granted (picked files, the data directory).
  FsScope& fs_scope() { return fs_scope_; }

 private:
  FsScope fs_scope_;
};

// "https://…" with a host (with kWebAndMail also "http://…" with a host and "mailto:…"),
// as the opener accepts; the refusal text otherwise.
util::Status check_opener_url(std::string_view url, OpenerSchemes schemes = OpenerSchemes::kHttps);
// The argument vectors the opener runs (never through a shell).
std::vector<std::string> open_url_argv(std::string_view url);
std::vector<std::string> reveal_dbus_argv(const std::filesystem::path& path);
std::vector<std::string> reveal_fallback_argv(const std::filesystem::path& path);
// Runs argv[0] from PATH with the rest as arguments, waits for it; its exit status.
util::Result<int> run_argv(const std::vector<std::string>& argv);

// "$XDG_DATA_HOME/<bundle id>", or "~/.local/share/<bundle id>" when XDG_DATA_HOME is
// unset, empty or relative.
util::Result<std::filesystem::path> default_app_local_data_dir();
util::Result<std::filesystem::path> default_home_dir();

}  // namespace platform
