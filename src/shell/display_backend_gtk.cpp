/*
 * Picks the backends GDK may use from the environment, then reports which one the default display
 * really uses, so a fallback from Wayland to XWayland reads as X11.
 */
#include "shell/display_backend.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdlib>

namespace pinlo {

void choose_display_backend() {
#ifdef GDK_WINDOWING_WAYLAND
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset, which leaves X11 as the one allowed backend.
  if (wayland_display != nullptr && *wayland_display != '\0') {
    // XWayland stays the fallback for a compositor the toolkit cannot talk to.
    gdk_set_allowed_backends("wayland,x11");
    return;
  }
#endif
  gdk_set_allowed_backends("x11");
}

DisplayBackend display_backend() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return DisplayBackend::Wayland;
#endif
  return DisplayBackend::X11;
}

std::string_view display_backend_name(DisplayBackend backend) {
  return backend == DisplayBackend::Wayland ? "wayland" : "x11";
}

}  // namespace pinlo
