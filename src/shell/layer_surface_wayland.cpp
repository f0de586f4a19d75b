#include <gtk-layer-shell/gtk-layer-shell.h>

#include "shell/display_backend.h"
#include "shell/layer_surface.h"

namespace pinlo {

bool make_overlay_layer_surface(GtkWindow* window) {
  if (display_backend() != DisplayBackend::Wayland || !gtk_layer_is_supported()) return false;
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "pinlo-overlay");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  for (GtkLayerShellEdge edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT,
                                 GTK_LAYER_SHELL_EDGE_TOP, GTK_LAYER_SHELL_EDGE_BOTTOM}) {
    gtk_layer_set_anchor(window, edge, TRUE);
  }
  // -1: panels' exclusive zones do not push the surface aside; it lies over them.
  gtk_layer_set_exclusive_zone(window, -1);
  // The surface exists only while the overlay is shown, and then Escape and notes go to it
  // wherever the pointer is.
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
  return true;
}

void set_layer_surface_monitor(GtkWindow* window, GdkMonitor* monitor) {
  if (!gtk_layer_is_layer_window(window)) return;
  if (gtk_layer_get_monitor(window) != monitor) gtk_layer_set_monitor(window, monitor);
}

void lower_layer_surface(GtkWindow* window, bool lowered) {
  if (!gtk_layer_is_layer_window(window)) return;
  gtk_layer_set_layer(window,
                      lowered ? GTK_LAYER_SHELL_LAYER_BOTTOM : GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, lowered ? GTK_LAYER_SHELL_KEYBOARD_MODE_NONE
                                              : GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
}

}  // namespace pinlo
