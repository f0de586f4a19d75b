#pragma once

#include <string>
#include <vector>

#include "base/command_bridge.h"

namespace pinlo {

class WindowShell;

// The window operations a page may call on its own window, and only on it: each table is bound
// to one window label, and the shell serves a page from the table of the window showing it.
// Sizes and positions are logical points.
std::vector<CommandSpec> build_window_command_table(WindowShell& windows, std::string label);

// Largest window extent the display takes, and the range of positions accepted, in points.
inline constexpr unsigned kMaxWindowExtent = 32767;
inline constexpr double kMaxWindowOffset = 32767;

}  // namespace pinlo
