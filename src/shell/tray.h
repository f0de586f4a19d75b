#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

namespace pinlo {

// What the tray menu's items do, called on the main thread.
struct TrayActions {
  std::function<void()> open_home;  // "Open Pinlo"
  std::function<void()> annotate;   // "New Annotation  Ctrl+Super+Z"
  std::function<void()> sessions;   // "Sessions"
  std::function<void()> quit;       // "Quit Pinlo"
};

// The tray item; it stays until destroyed.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
};

// Builds the icon from the embedded template image and shows the item with its four-item menu.
// Icon errors are "Failed to read tray template PNG" and "Failed to decode tray template PNG".
Result<std::unique_ptr<TrayItem>> create_tray_item(TrayActions actions);

}  // namespace pinlo
