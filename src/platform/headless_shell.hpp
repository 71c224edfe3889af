#pragma once
// The shell without windows: for tests and kavo-invoke. Windows are labels, global
// events and channel messages go to sinks the owner sets, and the "main thread" is
// whichever thread calls `run_main_loop`.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <map>
#include <set>

#include "platform/shell.hpp"

namespace platform {

class HeadlessShell : public Shell {
 public:
  using EventSink = std::function<void(std::string_view event, const util::Json& payload)>;
  using ChannelSink =
      std::function<void(const std::string& window, const std::string& channel, const util::Json& message)>;

  // Starts with the window "main" open.
  HeadlessShell();

  // Overrides the data directory (tests); otherwise the XDG rule applies.
  void set_data_dir(std::filesystem::path dir);
  util::Result<std::filesystem::path> app_local_data_dir() const override;

  void set_event_sink(EventSink sink);
  void set_channel_sink(ChannelSink sink);

  void emit(std::string_view event, const util::Json& payload) override;
  // An argument {"$channel": NAME} names a channel of the calling window.
  ChannelPtr channel(std::string_view window, const util::Json& arg) override;

  void post_main(std::function<void()> f) override;
  // Runs queued work on the calling thread until `quit`.
  void run_main_loop();
  // Runs what is queued now, then returns (tests).
  void drain_main();
  void quit();

  void open_window(const std::string& label);
  // False when no such window was open. Its channels stop delivering.
  bool close_window(const std::string& label);
  bool has_window(std::string_view label) const override;

 private:
  class WindowChannel;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // Guarded by mu_.
  bool quit_ = false;                        // Guarded by mu_.
  std::map<std::string, std::uint64_t, std::less<>> windows_;  // label → generation. Guarded by mu_.
  std::uint64_t generation_ = 0;                               // Guarded by mu_.
  EventSink event_sink_;                                       // Guarded by mu_.
  ChannelSink channel_sink_;                                   // Guarded by mu_.
  std::optional<std::filesystem::path> data_dir_;              // Guarded by mu_.
};

}  // namespace platform
