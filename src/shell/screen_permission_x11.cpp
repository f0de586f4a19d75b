#include "shell/screen_permission_x11.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace pinlo {
namespace {

bool wayland_session() {
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  const char* session_type = std::getenv("XDG_SESSION_TYPE");
  return (wayland_display != nullptr && *wayland_display != '\0') ||
         (session_type != nullptr && std::string_view(session_type) == "wayland");
}

struct ConnectionDeleter {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// Its own connection each time: the check may run on any thread and must see the server as it
// is now, not a cached answer.
bool can_read_root_pixel() {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection(
      xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(connection.get()) != 0) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return false;
  const xcb_get_image_cookie_t cookie = xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                      screens.data->root, 0, 0, 1, 1, ~0U);
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(connection.get(), cookie, &error);
  const bool readable = reply != nullptr && error == nullptr;
  std::free(reply);
  std::free(error);
  return readable;
}

class X11ScreenRecordingPermission final : public ScreenRecordingPermission {
 public:
  bool preflight() override { return !wayland_session() && can_read_root_pixel(); }
  bool request() override { return preflight(); }
};

}  // namespace

std::unique_ptr<ScreenRecordingPermission> make_x11_screen_recording_permission() {
  return std::make_unique<X11ScreenRecordingPermission>();
}

}  // namespace pinlo
