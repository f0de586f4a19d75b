#pragma once

#include <memory>

#include "shell/screen_recording_permission.h"

namespace pinlo {

// Screen access in a Wayland session, through the desktop portal. The preflight passes when the
// portal answers and the person's grant is on record (a kept screen-cast restore token, or a
// portal screenshot that succeeded). The request takes a screenshot through the portal, which
// shows the desktop's own dialog the first time where the desktop asks, and records the grant.
std::unique_ptr<ScreenRecordingPermission> make_portal_screen_recording_permission();

}  // namespace pinlo
