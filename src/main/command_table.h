#pragma once

#include <vector>

#include "main/command_bridge.h"

namespace pinlo {

class WindowShell;

// The services commands reach the desktop through.
struct AppServices {
  WindowShell& windows;
};

// Every command the pages can call, in one table: name, arguments in decoding order, thread.
std::vector<CommandSpec> build_command_table(AppServices& services);

}  // namespace pinlo
