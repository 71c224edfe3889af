/*
 * Assembles the application in three steps: prepare creates the data directory and restores the
 * system proxy, make_state opens the state around the local store, and finish_setup builds the
 * dispatcher on that state and registers every command. setup runs all three on the calling
 * thread. start_setup runs make_state on the blocking pool and finish_setup back on the main
 * thread, and until then waiting_ holds dispatched commands. Run events are ignored until state_
 * exists.
 */
#include "app/app.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "commands/markdown/markdown_paths.hpp"
#include "crash/crash_report.hpp"
#include "commands/capture/capture_commands.hpp"
#include "crash/panic.hpp"
#include "ssh/commands/session_commands.hpp"
#include "system_proxy/system_proxy.hpp"
#include "util/startup_trace.hpp"
#include "util/utf8.hpp"

namespace app {
namespace fs = std::filesystem;

util::Result<fs::path> diagnostics_dir(const platform::Shell& shell) {
  auto dir = shell.app_local_data_dir();
  // An unresolvable directory passes the shell's error through unchanged.
  if (!dir) return dir;
  std::error_code ec;
  // With an error_code, a directory that already exists is not an error.
  fs::create_directories(*dir, ec);
  if (ec) return util::err("failed to create " + dir->string() + ": " + ec.message());
  return dir;
}

std::string database_path(const fs::path& data_dir) {
  // The variable is used as it stands only when it is valid UTF-8; otherwise the default file in
  // the data directory is used without notice.
  if (const char* env = std::getenv("KAVO_DB_PATH"); env && util::is_valid_utf8(env)) return env;
  return util::lossy_utf8((data_dir / "kavo-velto.db").native());
}

App::App(platform::Shell& shell, unsigned workers) : App(shell, Options{.workers = workers}) {}

App::App(platform::Shell& shell, Options options)
    : shell_(shell), options_(std::move(options)), runtime_(options_.workers) {}

// The runtime is shut down in the destructor body, while state_ and dispatcher_ still exist,
// because spawned tasks reach them through `this`.
App::~App() { runtime_.shutdown(); }

util::Status App::setup() {
  if (auto prepared = prepare(); !prepared) return prepared;
  return finish_setup(make_state());
}

void App::start_setup(std::function<void(util::Status)> done) {
  if (auto prepared = prepare(); !prepared) {
    done(std::move(prepared));
    return;
  }
  // waiting_ is engaged only after prepare succeeded; from here dispatch queues calls instead of
  // rejecting them for lack of a dispatcher.
  waiting_.emplace();
  runtime_.spawn("set-up", [this, done = std::move(done)]() -> boost::asio::awaitable<void> {
    auto made = co_await runtime_.run_blocking([this] { return make_state(); });
    // The state goes to the main thread inside a copyable job; a job dropped because the
    // loop has ended takes it along.
    auto held = std::make_shared<decltype(made)>(std::move(made));
    shell_.post_main([this, held, done] {
      // finish_setup runs only with a state; an error from make_state becomes the outcome as it
      // is.
      util::Status ready = *held ? finish_setup(std::move(**held)) : util::err(held->error());
      // waiting_ is emptied and reset before replaying, so that dispatch below goes to the
      // dispatcher instead of queueing the calls again.
      std::vector<lib::Invocation> calls = std::move(*waiting_);
      waiting_.reset();
      // On failure the queued calls are dropped unanswered.
      if (ready) {
        for (auto& call : calls) {
          // The responder and command name are copied before the call is moved into dispatch, so
          // an unknown command can still be rejected.
          lib::Responder respond = call.respond;
          std::string command = call.command;
          if (!dispatch(std::move(call))) respond(lib::Outcome::kRejected, util::Json(lib::not_found_text(command)));
        }
      }
      util::startup_mark("set-up finished");
      done(std::move(ready));
    });
  });
}

util::Status App::prepare() {
  auto dir = diagnostics_dir(shell_);
  if (!dir) return util::err(dir.error());
  data_dir_ = *dir;
  // A proxy that cannot be restored is only logged and does not stop start-up.
  if (auto restored = system_proxy::restore(data_dir_resolver()); !restored) {
    std::cerr << "failed to recover Windows system proxy: " << restored.error() << "\n" << std::flush;
  }
  return {};
}

std::unique_ptr<state::AppState> App::make_state() const {
  // An explicit database path in the options wins over the environment variable and the default.
  const std::string db = options_.database_path.empty() ? database_path(data_dir_) : options_.database_path;
  return state::AppState::new_in(db, data_dir_, options_.state);
}

util::Status App::finish_setup(std::unique_ptr<state::AppState> state) {
  // A shell without a main window skips this; a failed icon ends set-up, while failed translucency
  // is only logged.
  if (shell_.has_window("main")) {
    if (auto icon = shell_.set_window_icon("main"); !icon) return icon;
    if (auto glass = shell_.apply_translucency("main"); !glass) {
      std::cerr << "failed to apply window vibrancy: " << glass.error() << "\n" << std::flush;
    }
  }
  state_ = std::move(state);
  // The dispatcher is built on *state_, so state_ must be set first.
  dispatcher_ = std::make_unique<lib::Dispatcher>(*state_, shell_, runtime_);
  register_commands(*dispatcher_);
  // The interface starts with the drafts folder only: never the whole data directory,
  // which holds the local database, the capture key and the API workspace.
  if (auto granted = commands::grant_markdown_start_scope(shell_, data_dir_); !granted) {
    return granted;
  }
  // The panic hook is installed only once every earlier step has succeeded.
  crash::install_panic_hook(data_dir_);
  return {};
}

void App::on_run_event(const RunEvent& event) {
  if (!state_) return;
  switch (event.kind) {
    case RunEventKind::kExit:
      if (auto restored = system_proxy::restore(data_dir_resolver()); !restored) {
        std::cerr << "failed to restore Windows system proxy: " << restored.error() << "\n" << std::flush;
      }
      break;
    case RunEventKind::kWindowDestroyed:
      if (event.window == "tool-ssh") {
        // Clean-up runs only when a tool-ssh owner was released; it copies sessions and transfers
        // rather than capturing `this`.
        if (auto owner = state_->release_ssh_owner(event.window)) {
          runtime_.spawn("ssh-window-clean-up",
                         [sessions = state_->sessions, transfers = state_->transfers,
                          owner = *owner]() -> boost::asio::awaitable<void> {
                           co_await ssh::commands::clean_up_window(sessions, transfers, owner);
                         });
        }
      }
      if (event.window == "tool-network") {
        runtime_.spawn("network-window-clean-up", [this]() -> boost::asio::awaitable<void> {
          auto stopped = co_await commands::stop_network_capture_runtime(shell_, *state_);
          if (!stopped) {
            std::cerr << "failed to stop capture after its window closed: " << stopped.error() << "\n" << std::flush;
          }
        });
      }
      break;
  }
}

system_proxy::DataDirResolver App::data_dir_resolver() const {
  // The shell is captured by reference and asked again on each call.
  return [&shell = shell_] { return shell.app_local_data_dir(); };
}

bool App::dispatch(lib::Invocation call) {
  if (waiting_) {
    waiting_->push_back(std::move(call));
    // True means accepted: the answer comes after set-up finishes.
    return true;
  }
  if (!dispatcher_) return false;
  return dispatcher_->dispatch(std::move(call));
}

void run_on_context_thread(const std::function<void()>& make) {
  struct Job {
    const std::function<void()>* make;
    bool failed = false;
  } job{&make};
  // An explicit 8 MiB stack; job lives on this stack, which is fine because the thread is joined
  // before return.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "kavo-context");
        try {
          (*j->make)();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // A thread that cannot be created ends the process through panic.
  if (rc != 0) crash::panic("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::cerr << "the generated application context panicked during its creation\n" << std::flush;
    std::exit(101);
  }
}

}  // namespace app
