#pragma once
// The self-updater and the process restart as the interface calls them. These are not
// command-table rows: the desktop shell's bridge and kavo-invoke both hand the calls
// below to one `Plugin` before the dispatcher, so the window and the headless runner
// answer alike.
//
//   "updater.check" {}
//       → null, or {"version", "notes", "pub_date", "current_version"} (notes and
//         pub_date null when the manifest has none); the offer is kept for the install.
//   "updater.download_and_install" {"events": {"$channel": ID}}
//       → null once the update the last check offered is in place; the channel carries
//         `to_json(DownloadEvent)`: Started (contentLength), Progress (chunkLength) per
//         chunk, Finished. Without an offer the answer is `kNothingToInstallText`.
//   "process.restart" {}
//       → the host's restart hook runs (the window quits and starts the installed
//         program; kavo-invoke only records it) and null is answered; refused with
//         `kRestartWhileInstallingText` while an install is queued or running.
//
// Failures answer the cause as a text error value and print it to standard error for
// the log; the interface shows its own fixed texts. Checks and installs run one at a
// time in arrival order, so a check never overlaps an install and two installs never
// overlap. After a successful install the installed version counts as the current one,
// so a later check does not offer it again.

#include <functional>
#include <memory>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "updater/updater.hpp"

namespace updater {

struct PluginState;

inline constexpr std::string_view kCheckCall = "updater.check";
inline constexpr std::string_view kInstallCall = "updater.download_and_install";
inline constexpr std::string_view kRestartCall = "process.restart";

inline constexpr std::string_view kNothingToInstallText = "no update to install: check for updates first";
inline constexpr std::string_view kRestartWhileInstallingText = "cannot restart while an update is being installed";

class Plugin {
 public:
  // Starts the installed program in place of this one, or says why it cannot. Main
  // thread. Success means the restart is under way (or, headless, recorded).
  using RestartHook = std::function<util::Status()>;

  // `runtime` must outlive every call handed to `handle`; `shell` makes the channels.
  Plugin(platform::Runtime& runtime, platform::Shell& shell, Settings settings, RestartHook restart);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Whether `command` is one of the calls above.
  static bool owns(std::string_view command);

  // Main thread. REQUIRES: owns(call.command). The answer goes to `call.respond`, from
  // whichever thread finishes the work.
  void handle(lib::Invocation call);

 private:
  platform::Shell& shell_;
  RestartHook restart_;
  std::shared_ptr<PluginState> state_;  // shared with the queued work
};

}  // namespace updater
