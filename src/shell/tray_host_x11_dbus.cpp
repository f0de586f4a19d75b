/*
 * Tracks whether the desktop has a status notifier watcher or an XEmbed tray, and reports changes
 * through one callback. The bus name is watched through GIO; the tray's X selection is watched
 * through XFixes events, or by a timer where XFixes is missing. Both sources change one half of
 * the same presence value and pass through update(), which drops repeats. The GLib and X event
 * callbacks hold a raw pointer to the watch, so its destructor has to unhook them.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>

// Xlib defines Status as a macro, which nothing below needs.
#undef Status

#include "shell/tray_host.h"

namespace pinlo {
namespace {

constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
// Only where the X server lacks XFixes, which reports owner changes as they happen.
constexpr unsigned kSelectionPollSeconds = 2;

class DesktopTrayHostWatch final : public TrayHostWatch {
 public:
  explicit DesktopTrayHostWatch(std::function<void(TrayHostPresence)> on_change)
      : on_change_(std::move(on_change)) {}

  // Each handle is undone only if it was set up, so a watch that never started, or has no X
  // display, is destroyed without touching X. An event mask of 0 ends the selection subscription.
  ~DesktopTrayHostWatch() override {
    if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
    if (poll_source_ != 0) g_source_remove(poll_source_);
    if (watching_selection_) {
      gdk_window_remove_filter(nullptr, on_x_event, this);
      XFixesSelectSelectionInput(xdisplay_, DefaultRootWindow(xdisplay_), tray_selection_, 0);
    }
  }
  DesktopTrayHostWatch(const DesktopTrayHostWatch&) = delete;
  DesktopTrayHostWatch& operator=(const DesktopTrayHostWatch&) = delete;

  TrayHostPresence presence() const override { return presence_; }

  // The X side is read before this returns, so presence() already tells about an XEmbed tray. The
  // status notifier half stays false until the main loop delivers the bus's answer.
  void start() {
    watch_tray_selection();
    name_watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<DesktopTrayHostWatch*>(self)->set_status_notifier(true);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<DesktopTrayHostWatch*>(self)->set_status_notifier(false);
        },
        this, nullptr);
  }

 private:
  // An XEmbed tray manager owns the selection "_NET_SYSTEM_TRAY_S{screen number}" for as long as
  // it runs.
  void watch_tray_selection() {
    GdkDisplay* display = gdk_display_get_default();
    // Without an X11 display, as in a native Wayland session, `xembed` stays false and neither the
    // filter nor the timer is set up.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    xdisplay_ = gdk_x11_display_get_xdisplay(display);
    // The tray is looked for on the default screen; for screen 0 the selection is
    // "_NET_SYSTEM_TRAY_S0".
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay_));
    tray_selection_ = XInternAtom(xdisplay_, name.c_str(), False);
    int error_base = 0;
    // On input these hold the version this client asks for, and on return the one the server
    // offers. XFixes expects this exchange before its other requests.
    int major = 5;
    int minor = 0;
    if (XFixesQueryExtension(xdisplay_, &xfixes_event_base_, &error_base) != 0 &&
        XFixesQueryVersion(xdisplay_, &major, &minor) != 0) {
      // A null window makes the filter see the events of all windows, so on_x_event has to pick
      // out its own. The destructor must pass the same function and data to remove it.
      gdk_window_add_filter(nullptr, on_x_event, this);
      XFixesSelectSelectionInput(xdisplay_, DefaultRootWindow(xdisplay_), tray_selection_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      watching_selection_ = true;
    } else {
      poll_source_ = g_timeout_add_seconds(
          kSelectionPollSeconds,
          +[](gpointer data) -> gboolean {
            static_cast<DesktopTrayHostWatch*>(data)->look_at_selection();
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    // The first look, after the subscription so that no change in between goes unseen; it is the
    // state at start, not a change.
    presence_.xembed = XGetSelectionOwner(xdisplay_, tray_selection_) != None;
  }

  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopTrayHostWatch*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    // Extension events are numbered from a base the server assigns at run time, so the type is
    // compared with base plus offset.
    if (event->type == self->xfixes_event_base_ + XFixesSelectionNotify) {
      const auto* notify = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
      // The current owner is asked for again instead of being taken from the event, so a late
      // event still ends in the latest state.
      if (notify->selection == self->tray_selection_) self->look_at_selection();
    }
    // The event is passed on, because other parts of GTK may be waiting for it as well.
    return GDK_FILTER_CONTINUE;
  }

  void look_at_selection() { set_xembed(XGetSelectionOwner(xdisplay_, tray_selection_) != None); }

  void set_status_notifier(bool present) {
    // Starts from the stored presence, so the XEmbed half is kept; set_xembed does the same for
    // the other half.
    TrayHostPresence next = presence_;
    next.status_notifier = present;
    update(next);
  }

  void set_xembed(bool present) {
    TrayHostPresence next = presence_;
    next.xembed = present;
    update(next);
  }

  void update(TrayHostPresence next) {
    // GIO also reports a name that is absent from the start, and the timer looks again every two
    // seconds; neither reaches the callback unless the value differs.
    if (next == presence_) return;
    // Stored before the call, so a callback that asks presence() gets the new value. `on_change_`
    // must hold a function, as calling an empty one throws.
    presence_ = next;
    on_change_(presence_);
  }

  std::function<void(TrayHostPresence)> on_change_;
  TrayHostPresence presence_;
  Display* xdisplay_ = nullptr;
  Atom tray_selection_ = None;
  int xfixes_event_base_ = 0;
  bool watching_selection_ = false;
  guint poll_source_ = 0;
  guint name_watch_ = 0;
};

}  // namespace

std::unique_ptr<TrayHostWatch> watch_tray_host(std::function<void(TrayHostPresence)> on_change) {
  auto watch = std::make_unique<DesktopTrayHostWatch>(std::move(on_change));
  // Started only once the object has its final address, since the registrations keep that pointer;
  // moving the unique_ptr out does not change it.
  watch->start();
  return watch;
}

}  // namespace pinlo
