#pragma once
// The desktop shell: GTK 3 windows with one WebKitGTK web view each, all on one shared
// web context whose data lives under the data directory. Pages are served from the
// embedded interface on kavo://localhost and reach native code only through the bridge
// (see webui/bridge.hpp): a message handler and a forwarding script that live in an
// isolated script world of the top frame, so neither page script nor any sub-frame can
// reach the handler directly. The calling window is known from the web view that
// received the message.
//
// Main thread: every window operation, the message handler, the run events.
// Any thread: post_main, emit, channel sends, has_window, file_dialog.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "platform/shell.hpp"
#include "webui/assets.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell_gtk {

inline constexpr std::string_view kMainTitle = "Kavo Velto";
inline constexpr int kMainWidth = 1024;
inline constexpr int kMainHeight = 768;

class GtkShell : public platform::Shell {
 public:
  // Calls gtk_init; false when no display can be opened.
  static bool init(int* argc, char*** argv);

  GtkShell();
  ~GtkShell() override;

  // Creates window "main", runs the set-up hook, then the loop until the last window
  // closes; the exit run event follows. Answers the process exit status.
  int run(app::App& app);
  // Whether the loop ended because the interface asked for a restart ("process.restart");
  // the caller then starts the installed program once the application is torn down.
  bool restart_requested() const;

  // Extra routes answered before the embedded interface (self-test pages).
  void set_extra_route(std::function<std::optional<webui::Response>(std::string_view path)> route);
  // Observes every run event after the application handled it.
  void set_run_event_observer(std::function<void(const app::RunEvent&)> observer);
  WebKitWebView* web_view(std::string_view label) const;
  std::size_t window_count() const;
  // When the first bridge message arrived, on the system monotonic clock in µs (the
  // clock_gettime(CLOCK_MONOTONIC) of any other process); 0 before it.
  std::int64_t first_bridge_message_us() const;
  void close_window(std::string_view label);

  void emit(std::string_view event, const util::Json& payload) override;
  platform::ChannelPtr channel(std::string_view window, const util::Json& arg) override;
  void post_main(std::function<void()> f) override;
  bool has_window(std::string_view label) const override;

  util::Status set_window_icon(std::string_view label) override;
  util::Status create_window(const platform::WindowSpec& wanted) override;
  util::Status show_window(std::string_view label) override;
  util::Status unminimize_window(std::string_view label) override;
  util::Status focus_window(std::string_view label) override;
  util::Status set_window_theme(std::string_view label, platform::WindowTheme theme) override;
  util::Status clear_material(std::string_view label) override;
  util::Status apply_material(std::string_view label, platform::Material material,
                              platform::MaterialState state) override;
  // Through the desktop's default handler (GIO), which does not wait for the browser.
  util::Status open_url(std::string_view url,
                        platform::OpenerSchemes schemes = platform::OpenerSchemes::kHttps) override;
  // A native chooser on the main thread; picked paths join the file-system scope.
  void file_dialog(platform::DialogRequest request, platform::DialogReply::Sender reply) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell_gtk
