#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"

namespace pinlo {

// A system-wide key combination held for the whole run; released when destroyed.
class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;
};

// The X server's timestamp of the key press, which a window shown in answer presents itself with.
using ShortcutPressed = std::function<void(std::uint32_t event_time)>;

// Grabs Control-Super-Z; `on_press` runs on the main thread when the keys go down (releases are
// ignored). Fails when the display refuses the grab, for example because another client holds it.
Result<std::unique_ptr<GlobalShortcut>> register_annotation_shortcut(ShortcutPressed on_press);

}  // namespace pinlo
