#pragma once
// The shell without windows: for tests and kavo-invoke. Windows are labels, global
// events and channel messages go to sinks the owner sets, and the "main thread" is
// whichever thread calls `run_main_loop`.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/shell.hpp"

namespace platform {

class HeadlessShell : public Shell {
 public:
  using EventSink = std::function<void(std::string_view event, const util::Json& payload)>;
  using ChannelSink =
      std::function<void(const std::string& window, const std::string& channel, const util::Json& message)>;
  using ChannelTextSink =
      std::function<void(const std::string& window, const std::string& channel, const std::string& message)>;

  // Starts with the window "main" open.
  HeadlessShell();

  // Overrides the data directory (tests); otherwise the XDG rule applies.
  void set_data_dir(std::filesystem::path dir);
  util::Result<std::filesystem::path> app_local_data_dir() const override;

  void set_event_sink(EventSink sink);
  void set_channel_sink(ChannelSink sink);
  // When set, takes every channel message as compact JSON text instead of the sink
  // above: messages sent as text arrive as they were written, without a JSON value.
  void set_channel_text_sink(ChannelTextSink sink);

  void emit(std::string_view event, const util::Json& payload) override;
  // An argument {"$channel": NAME} names a channel of the calling window.
  ChannelPtr channel(std::string_view window, const util::Json& arg) override;

  // Once the loop has ended after `quit`, posted work is dropped unrun.
  void post_main(std::function<void()> f) override;
  // Runs queued work on the calling thread until `quit`.
  void run_main_loop();
  // Runs what is queued now, then returns (tests).
  void drain_main();
  // Sleeps until work is queued, wake_main() is called or `deadline` passes; runs
  // nothing. A test thread that waits for something besides the main queue sleeps here
  // and has the other side call wake_main(), instead of looking every millisecond.
  void wait_main(std::chrono::steady_clock::time_point deadline);
  // Ends the current or the next wait_main (a wake is never lost).
  void wake_main();
  void quit();

  void open_window(const std::string& label);
  // False when no such window was open. Its channels stop delivering.
  bool close_window(const std::string& label);
  bool has_window(std::string_view label) const override;

  // Window operations act on the labels above and are recorded per window as
  // "create", "show", "unminimize", "focus", "theme:light|dark", "clear",
  // "material:under-window|hud[:active]". Materials stack here as they would on a
  // desktop that does not replace them, so tests can see whether a caller cleared first.
  util::Status create_window(const WindowSpec& wanted) override;
  util::Status show_window(std::string_view label) override;
  util::Status unminimize_window(std::string_view label) override;
  util::Status focus_window(std::string_view label) override;
  util::Status set_window_theme(std::string_view label, WindowTheme theme) override;
  util::Status clear_material(std::string_view label) override;
  util::Status apply_material(std::string_view label, Material material, MaterialState state) override;
  // The window's operation log since it was last opened, and its current materials.
  std::vector<std::string> window_ops(std::string_view label) const;
  std::vector<std::string> window_materials(std::string_view label) const;
  std::optional<WindowSpec> window_spec(std::string_view label) const;
  // Makes the next window operation on `label` fail with `text` (once).
  void fail_next_window_op(const std::string& label, std::string text);

  // The opener records instead of starting programs ("open:URL", "reveal:PATH").
  util::Status open_url(std::string_view url, OpenerSchemes schemes = OpenerSchemes::kHttps) override;
  util::Status reveal_path(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;
  // Dialogs answer with the queued answers in order; cancelled when none is queued.
  void queue_dialog_answer(std::vector<std::filesystem::path> paths);
  void file_dialog(DialogRequest request, DialogReply::Sender reply) override;
  std::vector<DialogRequest> dialog_requests() const;

 private:
  class WindowChannel;
  struct WindowRecord {
    std::uint64_t generation = 0;
    std::optional<WindowSpec> wanted;
    std::vector<std::string> ops;
    std::vector<std::string> materials;
    std::optional<std::string> fail_next;
  };
  util::Status record_op(std::string_view label, std::string op);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;                        // Guarded by mu_.
  bool quit_ = false;                                              // Guarded by mu_.
  bool woken_ = false;                                             // Guarded by mu_.
  bool loop_ended_ = false;                                        // Guarded by mu_.
  std::map<std::string, WindowRecord, std::less<>> windows_;       // Guarded by mu_.
  std::uint64_t generation_ = 0;                                   // Guarded by mu_.
  EventSink event_sink_;                                           // Guarded by mu_.
  ChannelSink channel_sink_;                                       // Guarded by mu_.
  ChannelTextSink channel_text_sink_;                              // Guarded by mu_.
  std::optional<std::filesystem::path> data_dir_;                  // Guarded by mu_.
  std::vector<std::string> opened_;                                // Guarded by mu_.
  std::deque<std::vector<std::filesystem::path>> dialog_answers_;  // Guarded by mu_.
  std::vector<DialogRequest> dialog_requests_;                     // Guarded by mu_.
};

}  // namespace platform
