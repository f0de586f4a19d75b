#pragma once

#include <memory>

#include "shell/screen_recording_permission.h"

namespace pinlo {

// The screen-access services of the display server the toolkit opened: on X11 the X server
// check and the X11 capture bridge; on Wayland the desktop portal's check and capture bridge,
// with the toolkit's displays kept current for its listing. Main thread, after the toolkit
// initialised.
std::unique_ptr<ScreenRecordingPermission> make_screen_access();

}  // namespace pinlo
