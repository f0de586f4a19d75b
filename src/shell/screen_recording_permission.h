#pragma once

#include <string>

namespace pinlo {

// Whether this process can read the screen. The Linux implementation checks for real each time;
// tests use a fake that denies, grants later or grants on request.
class ScreenRecordingPermission {
 public:
  virtual ~ScreenRecordingPermission() = default;
  // A fresh check, no prompt.
  virtual bool preflight() = 0;
  // Asks for access where the platform can ask; answers whether it is granted now.
  virtual bool request() = 0;
  // How this session reads the screen, for the pages' explanations: "x11", "portal" (a Wayland
  // session whose desktop portal answers) or "wayland-no-portal".
  virtual std::string access_kind() { return "x11"; }
};

}  // namespace pinlo
