#pragma once

namespace app {

// Builds the shell, runs it, and returns the process exit status when its loop ends.
int run(int argc, char** argv);

}  // namespace app
