#pragma once

#include <gtk/gtk.h>

#include <cstdint>

namespace pinlo {

// Shows `window` when hidden, raises it and asks the window manager to give it the keyboard. The
// request carries `event_time`, the X server time of the user input it answers (0 when unknown),
// or the latest input this process has seen when that is later: a window manager that prevents
// focus stealing lets a window through only with a time newer than the focused window's.
// On Wayland, where there are no such times, the compositor is asked with an activation token.
void present_window(GtkWindow* window, std::uint32_t event_time);

// The X server's current time, for a user request that reaches us without an input event (a tray
// menu item clicked in another process). 0 when it cannot be read.
std::uint32_t current_server_time(GtkWindow* window);

}  // namespace pinlo
