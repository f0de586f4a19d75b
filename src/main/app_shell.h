#pragma once

namespace pinlo {

// Builds the application (single instance, both windows hidden, the command bridge) and runs
// its event loop. Returns the process exit status.
int run_application(int argc, char** argv);

}  // namespace pinlo
