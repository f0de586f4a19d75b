#include <gdk/gdkx.h>

// Xlib defines Status as a macro; none of its uses is meant below.
#undef Status

#include "shell/window_present.h"

namespace pinlo {
namespace {

// X server times wrap around after 49 days; the later of two is the one less than half the
// range ahead.
bool later(std::uint32_t time, std::uint32_t than) {
  return static_cast<std::int32_t>(time - than) > 0;
}

}  // namespace

void present_window(GtkWindow* window, std::uint32_t event_time) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display)) {
    // Wayland has no timestamps to date a request with: the toolkit asks the compositor to
    // activate the window with a token, the one the launch or action that asked came with where
    // there is one, else one made for our latest input. A surface on a compositor layer takes
    // the keyboard by itself.
    gtk_window_present(window);
    return;
  }
  std::uint32_t time = event_time;
  const std::uint32_t seen = gdk_x11_display_get_user_time(display);
  if (time == 0 || later(seen, time)) time = seen;
  const bool was_hidden = !gtk_widget_get_visible(GTK_WIDGET(window));
  gtk_window_present_with_time(window, time);
  // A hidden window is only mapped by that, and a window manager may map it without the keyboard
  // (openbox does for windows that skip the taskbar, such as the overlay): ask for activation too.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (was_hidden && gdk_window != nullptr) gdk_window_focus(gdk_window, time);
}

std::uint32_t current_server_time(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget))) return 0;
  // The time is read from a property change on one of our own windows.
  gtk_widget_realize(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return 0;
  return gdk_x11_get_server_time(gdk_window);
}

}  // namespace pinlo
