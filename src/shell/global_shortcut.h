#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

namespace pinlo {

// A system-wide key combination held for the whole run; released when destroyed.
class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;
};

// Grabs Control-Super-Z; `on_press` runs on the main thread when the keys go down (releases are
// ignored). Fails when the display refuses the grab, for example because another client holds it.
Result<std::unique_ptr<GlobalShortcut>> register_annotation_shortcut(
    std::function<void()> on_press);

}  // namespace pinlo
