#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace pinlo {

// The desktop portal (xdg-desktop-portal) on the session bus: the way a Wayland client reads the
// screen. Every call blocks the calling thread (never the main thread: a dialog may be waiting
// for the person) and may run on any thread.

// Whether the portal answers on the session bus and offers screenshots.
bool desktop_portal_available();

// A screenshot of the whole desktop through the Screenshot portal, as the PNG file's bytes.
// Non-interactive: the portal takes it at once (some desktops ask the person once, the first
// time). The portal's file is deleted when it lies in a temporary folder.
Result<std::vector<std::uint8_t>> portal_screenshot_png();

// Source types of the ScreenCast portal.
enum class CastSource : std::uint32_t { Monitor = 1, Window = 2 };

// One frame of a stream the ScreenCast portal opened, converted to packed B, G, R, X rows.
struct CastFrame {
  std::vector<std::uint8_t> bgrx;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // the stream's position in the desktop, when the portal tells it
  std::int32_t y = 0;
  std::string restore_token;  // the portal's new token, empty when it gave none
};

// Opens a screen-cast session for `source`, restoring the earlier choice from `restore_token`
// where it is non-empty and asking the portal to keep this one (persist_mode 2) when `persist`,
// reads one frame of the first stream over PipeWire and closes the session again.
Result<CastFrame> portal_cast_one_frame(CastSource source, const std::string& restore_token,
                                        bool persist);

// The source types the ScreenCast portal offers (a bit set of CastSource), 0 when it has none.
std::uint32_t portal_cast_source_types();

}  // namespace pinlo
