// The application's start-up: the GTK shell around the application core.

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/app.hpp"
#include "app/run.hpp"
#include "crash/panic.hpp"
#include "platform/allocator.hpp"
#include "platform/fd_limit.hpp"
#include "platform/instance_lock.hpp"
#include "platform/shell.hpp"
#include "shell_gtk/gtk_shell.hpp"
#include "shell_gtk/self_test.hpp"
#include "tool_registry/tool_registry.hpp"
#include "updater/install.hpp"
#include "util/startup_trace.hpp"
#include "webui/assets.hpp"

namespace app {

int run(int argc, char** argv) {
  util::startup_mark("main");
  crash::install_terminate_handler();
  platform::raise_open_file_limit();
  platform::keep_big_blocks_apart();
  std::optional<std::filesystem::path> self_test_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--self-test") == 0 && i + 1 < argc) self_test_dir = argv[i + 1];
  }
  // The compiled-in context: the interface must be there for the window to show anything.
  run_on_context_thread([] {
    if (webui::serve(webui::embedded_assets(), "/").status != 200) throw std::runtime_error("no index.html");
  });
  util::startup_mark("index checked");
  // One instance per data folder: a second start brings the running one's window
  // forward and ends, before it opens a display or a file of the folder.
  auto data_dir = platform::default_app_local_data_dir();
  std::error_code made;
  if (data_dir) std::filesystem::create_directories(*data_dir, made);
  if (!data_dir || made) {
    std::cerr << "kavo-velto: " << (data_dir ? made.message() : data_dir.error()) << "\n";
    return 1;
  }
  auto instance = platform::InstanceLock::try_acquire(*data_dir);
  if (!instance) {
    std::cerr << "kavo-velto: " << instance.error() << "\n";
    return 1;
  }
  if (!*instance) {
    if (auto handed = platform::hand_over(*data_dir, platform::kShowMainWindow); !handed) {
      std::cerr << "kavo-velto: another instance holds " << data_dir->string() << " and did not answer: "
                << handed.error() << "\n";
      return 1;
    }
    return 0;
  }
  if (!shell_gtk::GtkShell::init(&argc, &argv)) {
    std::cerr << "kavo-velto: cannot open a display; set DISPLAY or start it through scripts/run.sh\n";
    return 1;
  }
  util::startup_mark("gtk initialised");
  shell_gtk::GtkShell shell;
  std::unique_ptr<shell_gtk::SelfTest> self_test;
  if (self_test_dir) self_test = std::make_unique<shell_gtk::SelfTest>(shell, *self_test_dir);
  int status = 0;
  {
    App app(shell);
    util::startup_mark("app built");
    auto door = platform::HandOverListener::start(*data_dir, [&shell](std::string_view request) {
      if (request != platform::kShowMainWindow) return;
      shell.post_main([&shell] {
        (void)shell.show_window("main");
        (void)shell.focus_window("main");
      });
    });
    if (!door) std::cerr << "kavo-velto: a second start cannot reach this one: " << door.error() << "\n";
    status = shell.run(app);
  }
  if (shell.restart_requested()) {
    auto restarted = updater::restart();  // answers only when the exec failed
    std::cerr << "kavo-velto: " << restarted.error() << "\n";
    return 1;
  }
  if (self_test) return status != 0 ? status : self_test->exit_status();
  return status;
}

}  // namespace app
