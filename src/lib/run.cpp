#include "lib/run.hpp"

#include <iostream>

#include "crash/panic.hpp"
#include "lib/app.hpp"
#include "platform/headless_shell.hpp"

namespace lib {

// Until the window shell is part of the build, the application runs its start-up
// headless: the data directory, the local store and every command are ready, then the
// exit event runs.
int run(int /*argc*/, char** /*argv*/) {
  crash::install_terminate_handler();
  run_on_context_thread([] {});
  platform::HeadlessShell shell;
  App app(shell);
  if (auto ready = app.setup(); !ready) {
    std::cerr << "failed to set up the application: " << ready.error() << "\n";
    return 1;
  }
  std::cout << "kavo-velto " KAVO_APP_VERSION ": this build has no window shell yet; the headless start-up ran in "
            << app.data_dir().string() << " and " << app.dispatcher().registered().size()
            << " commands are ready (use kavo-invoke to call them)." << std::endl;
  app.on_run_event({RunEventKind::kExit, ""});
  return 0;
}

}  // namespace lib
