#pragma once
// The application: the runtime, the shared state and the dispatcher, assembled by the
// set-up hook and driven by the shell's run events. One per process (tests make their
// own with a headless shell).
//
// This folder is the composition root: it alone includes every tool. Tools see only
// lib/ (the dispatcher and the command table), never this folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "state/app_state.hpp"
#include "system_proxy/system_proxy.hpp"

namespace app {

enum class RunEventKind { kExit, kWindowDestroyed };
struct RunEvent {
  RunEventKind kind;
  std::string window;  // the destroyed window's label
};

// Resolves the data directory through the shell and creates it with missing parents.
util::Result<std::filesystem::path> diagnostics_dir(const platform::Shell& shell);

// "KAVO_DB_PATH" when set and valid UTF-8, else "kavo-velto.db" in the data directory.
std::string database_path(const std::filesystem::path& data_dir);

// Every subsystem's commands.
void register_commands(lib::Dispatcher& dispatcher);

// How an application is built; the defaults are the desktop's.
struct Options {
  unsigned workers = 0;  // runtime threads; 0 for the runtime's default
  // The local store; `database_path(data_dir)` when empty.
  std::string database_path;
  state::Options state;
};

class App {
 public:
  explicit App(platform::Shell& shell, unsigned workers = 0);
  App(platform::Shell& shell, Options options);
  ~App();

  // The set-up hook (main thread, once), all of it before it returns. An error ends
  // start-up.
  util::Status setup();

  // The same set-up for a window that must not wait for it (main thread, once): the
  // data directory is made here, then the local store is opened and the keychain read
  // on the blocking pool while the shell's loop runs, and the rest is done on the main
  // thread through the shell's `post_main`. `done` runs on the main thread with the
  // outcome, at once when the first step fails. Commands dispatched meanwhile wait and
  // run in their order once the state is there; when the set-up fails they get no
  // answer, as the application ends.
  void start_setup(std::function<void(util::Status)> done);

  // Main thread, for every run event.
  void on_run_event(const RunEvent& event);

  // Main thread. False when the command is unknown (or before set-up).
  bool dispatch(lib::Invocation call);

  platform::Runtime& runtime() { return runtime_; }
  platform::Shell& shell() { return shell_; }
  state::AppState& state() { return *state_; }
  lib::Dispatcher& dispatcher() { return *dispatcher_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  system_proxy::DataDirResolver data_dir_resolver() const;
  // The three steps of the set-up: what the store needs, the state with the store
  // (any thread), and what needs the state (main thread).
  util::Status prepare();
  std::unique_ptr<state::AppState> make_state() const;
  util::Status finish_setup(std::unique_ptr<state::AppState> state);

  platform::Shell& shell_;
  Options options_;
  platform::Runtime runtime_;
  std::filesystem::path data_dir_;
  std::unique_ptr<state::AppState> state_;
  std::unique_ptr<lib::Dispatcher> dispatcher_;
  // Commands that arrived while `start_setup` was still making the state. Main thread.
  std::optional<std::vector<lib::Invocation>> waiting_;
};

// Builds `make` on a dedicated thread with an 8 MiB stack and joins it. A failure of
// that thread prints one line and exits the process with status 101.
void run_on_context_thread(const std::function<void()>& make);

}  // namespace app
