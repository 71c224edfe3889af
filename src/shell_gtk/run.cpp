// The application's start-up: the GTK shell around the application core.

#include <cstring>
#include <iostream>
#include <memory>

#include "app/app.hpp"
#include "app/run.hpp"
#include "crash/panic.hpp"
#include "platform/fd_limit.hpp"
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
  std::optional<std::filesystem::path> self_test_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--self-test") == 0 && i + 1 < argc) self_test_dir = argv[i + 1];
  }
  // The compiled-in context: the interface must be there for the window to show anything.
  run_on_context_thread([] {
    if (webui::serve(webui::embedded_assets(), "/").status != 200) throw std::runtime_error("no index.html");
  });
  util::startup_mark("index checked");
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
