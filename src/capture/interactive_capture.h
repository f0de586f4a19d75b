#pragma once

#include <string>

#include "base/result.h"

namespace pinlo {

class WindowShell;

// Lets the user select a region with the desktop's interactive screenshot tool and returns it as
// a PNG data URL; shows and focuses the main window on success (on the main thread). Blocks until
// the tool exits: call it on a worker. The
// tool writes into a private folder of its own, removed afterwards whatever the outcome.
Result<std::string> capture_interactive_screenshot(WindowShell& windows);

}  // namespace pinlo
