#pragma once

#include <gtk/gtk.h>

namespace pinlo {

// A window on the compositor's overlay layer covers a whole output, panels and docks included,
// and holds the keyboard while it is shown. Only Wayland compositors that offer layer surfaces
// have one; elsewhere the window stays an ordinary top-level.

// Turns `window` into such a surface where the compositor offers it. Call before the window is
// realised. False where it cannot: nothing about the window has changed then.
bool make_overlay_layer_surface(GtkWindow* window);

// The output the surface covers from its next showing; nullptr lets the compositor choose.
void set_layer_surface_monitor(GtkWindow* window, GdkMonitor* monitor);

// Sends the surface below every window (and lets go of the keyboard) while a dialog of ours needs
// to be seen and typed into, and brings it back over everything after.
void lower_layer_surface(GtkWindow* window, bool lowered);

}  // namespace pinlo
