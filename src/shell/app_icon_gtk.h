#pragma once

namespace pinlo {

// Gives every window the application icon: the installed theme icon of that name when the icon
// theme has it, else the sizes compiled into the binary (a build tree that was never installed).
void set_default_window_icon(const char* icon_name);

}  // namespace pinlo
