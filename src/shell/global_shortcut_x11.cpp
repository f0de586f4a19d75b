#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <vector>

// Xlib defines Status as a macro; our Status type is the one meant below.
#undef Status

#include "shell/global_shortcut.h"

namespace pinlo {
namespace {

// The modifier bit that carries `keysym` in the server's modifier map, 0 when none does.
unsigned modifier_mask_for(Display* display, KeySym keysym) {
  const KeyCode keycode = XKeysymToKeycode(display, keysym);
  if (keycode == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == keycode) {
        mask = 1U << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// Control-Super-Z grabbed on the root window. The X server matches grabs on the exact modifier
// state, so the grab is repeated for every combination of Caps Lock, Num Lock and Scroll Lock.
class X11Shortcut final : public GlobalShortcut {
 public:
  X11Shortcut(GdkDisplay* display, ShortcutPressed on_press)
      : display_(display), on_press_(std::move(on_press)) {}

  ~X11Shortcut() override {
    if (root_ != nullptr) gdk_window_remove_filter(root_, on_event, this);
    Display* xdisplay = gdk_x11_display_get_xdisplay(display_);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned modifiers : grabbed_) {
      XUngrabKey(xdisplay, keycode_, modifiers, DefaultRootWindow(xdisplay));
    }
    gdk_x11_display_error_trap_pop_ignored(display_);
  }
  X11Shortcut(const X11Shortcut&) = delete;
  X11Shortcut& operator=(const X11Shortcut&) = delete;

  Status grab() {
    Display* xdisplay = gdk_x11_display_get_xdisplay(display_);
    keycode_ = XKeysymToKeycode(xdisplay, XK_z);
    if (keycode_ == 0) return make_error("the keyboard has no Z key");
    unsigned super = modifier_mask_for(xdisplay, XK_Super_L);
    if (super == 0) super = modifier_mask_for(xdisplay, XK_Super_R);
    if (super == 0) super = Mod4Mask;
    modifiers_ = ControlMask | super;
    const unsigned locks[] = {LockMask, modifier_mask_for(xdisplay, XK_Num_Lock),
                              modifier_mask_for(xdisplay, XK_Scroll_Lock)};
    for (unsigned lock : locks) ignored_ |= lock;
    ignored_ &= ~modifiers_;

    const Window root = DefaultRootWindow(xdisplay);
    gdk_x11_display_error_trap_push(display_);
    // Every subset of the lock bits, including none.
    for (unsigned subset = ignored_;; subset = (subset - 1) & ignored_) {
      XGrabKey(xdisplay, keycode_, modifiers_ | subset, root, False, GrabModeAsync, GrabModeAsync);
      grabbed_.push_back(modifiers_ | subset);
      if (subset == 0) break;
    }
    XSync(xdisplay, False);
    if (const int error = gdk_x11_display_error_trap_pop(display_); error != 0) {
      return make_error(error == BadAccess
                            ? "Control-Super-Z is already taken by another application"
                            : "the display refused the Control-Super-Z grab (X error " +
                                  std::to_string(error) + ")");
    }
    root_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
    gdk_window_add_filter(root_, on_event, this);
    return ok_status();
  }

 private:
  static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcut*>(data);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    if (key.keycode != self->keycode_) return GDK_FILTER_CONTINUE;
    // The grab keeps the keyboard until Z goes up, so its release reaches us whatever modifiers
    // were let go first. GDK turns on detectable auto-repeat, so a held Z repeats only presses;
    // one physical press triggers once.
    if (event->type == KeyRelease) {
      self->held_ = false;
      return GDK_FILTER_REMOVE;
    }
    if ((key.state & ~self->ignored_) != self->modifiers_) return GDK_FILTER_CONTINUE;
    if (!self->held_) {
      self->held_ = true;
      if (self->on_press_) self->on_press_(static_cast<std::uint32_t>(key.time));
    }
    return GDK_FILTER_REMOVE;
  }

  GdkDisplay* display_;
  ShortcutPressed on_press_;
  GdkWindow* root_ = nullptr;
  KeyCode keycode_ = 0;
  unsigned modifiers_ = 0;
  unsigned ignored_ = 0;
  bool held_ = false;
  std::vector<unsigned> grabbed_;
};

}  // namespace

Result<std::unique_ptr<GlobalShortcut>> grab_x11_annotation_shortcut(ShortcutPressed on_press) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    return make_error("global shortcuts need an X11 display");
  }
  auto shortcut = std::make_unique<X11Shortcut>(display, std::move(on_press));
  if (Status grabbed = shortcut->grab(); !grabbed) return Error{grabbed.error()};
  return std::unique_ptr<GlobalShortcut>(std::move(shortcut));
}

}  // namespace pinlo
