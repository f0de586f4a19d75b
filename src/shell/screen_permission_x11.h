#pragma once

#include <memory>

#include "shell/screen_recording_permission.h"

namespace pinlo {

// Screen access on X11: granted when a fresh connection to the X server can read one pixel of the
// root window and the session is not Wayland (where XWayland cannot see native windows). X11 has
// no prompt, so a request performs the same check.
std::unique_ptr<ScreenRecordingPermission> make_x11_screen_recording_permission();

}  // namespace pinlo
