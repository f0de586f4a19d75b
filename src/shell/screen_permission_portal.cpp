#include "shell/screen_permission_portal.h"

#include <optional>
#include <string>

#include "base/session_log.h"
#include "shell/desktop_portal.h"
#include "shell/portal_data.h"

namespace pinlo {
namespace {

class PortalScreenRecordingPermission final : public ScreenRecordingPermission {
 public:
  bool preflight() override {
    return load_portal_grant(portal_grant_path()).held() && desktop_portal_available();
  }

  bool request() override {
    if (!desktop_portal_available()) return false;
    Result<std::vector<std::uint8_t>> shot = portal_screenshot_png();
    if (!shot) {
      log_backend("permission.portal.request_failed", "error=" + shot.error());
      return false;
    }
    PortalGrant grant = load_portal_grant(portal_grant_path());
    grant.screenshot_granted = true;
    if (const std::optional<std::string> error = save_portal_grant(portal_grant_path(), grant)) {
      log_backend("permission.portal.grant_save_failed", "error=" + *error);
    }
    return true;
  }

  std::string access_kind() override {
    return desktop_portal_available() ? "portal" : "wayland-no-portal";
  }
};

}  // namespace

std::unique_ptr<ScreenRecordingPermission> make_portal_screen_recording_permission() {
  return std::make_unique<PortalScreenRecordingPermission>();
}

}  // namespace pinlo
