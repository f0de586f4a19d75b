#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace pinlo {

// A system-wide key combination held for the whole run; released when destroyed.
class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;
};

// The X server's timestamp of the key press, which a window shown in answer presents itself with
// (0 where the desktop gives none).
using ShortcutPressed = std::function<void(std::uint32_t event_time)>;
// Why a shortcut that was accepted at first cannot be used after all: a desktop that binds keys
// for applications answers later than the call that asked.
using ShortcutLost = std::function<void(const std::string& reason)>;

// Claims Control-Super-Z; `on_press` runs on the main thread when the keys go down (releases are
// ignored). On X11 the keys are grabbed on the root window, which fails when another client holds
// them. On Wayland no application may grab keys: the desktop's global shortcuts portal binds them
// where it exists, and its answer may come later through `on_lost`; without that portal this fails.
Result<std::unique_ptr<GlobalShortcut>> register_annotation_shortcut(ShortcutPressed on_press,
                                                                     ShortcutLost on_lost = {});

// The two ways, chosen by register_annotation_shortcut from the display in use.
Result<std::unique_ptr<GlobalShortcut>> grab_x11_annotation_shortcut(ShortcutPressed on_press);
Result<std::unique_ptr<GlobalShortcut>> bind_portal_annotation_shortcut(ShortcutPressed on_press,
                                                                        ShortcutLost on_lost);

}  // namespace pinlo
