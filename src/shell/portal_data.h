#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pinlo {

// The pieces of talking to the desktop portals that need no bus: where a request's answer will
// be signalled, what a returned file URI names, how a shared frame's pixels are laid out, and the
// grant Pinlo keeps between runs.

// Where the desktop portal front end answers on the session bus.
inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The object path on which the portal signals the answer to a request made with `token` by the
// connection `unique_name` (":1.42" -> ".../request/1_42/<token>"). Subscribing to it before the
// call leaves no window in which the answer could be missed.
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// The local file a "file://" URI names, percent-escapes decoded; nullopt for any other URI, a
// remote host, a bad escape or an embedded NUL.
std::optional<std::filesystem::path> file_uri_path(std::string_view uri);

// Whether `file` lies inside one of `folders` (compared lexically after normalising, so
// "/tmp/../etc" is not inside /tmp). The portal's screenshot goes to a temporary folder the first
// time and may go to the user's Pictures folder elsewhere: only a copy in a temporary folder is
// Pinlo's to delete.
bool inside_any_folder(const std::filesystem::path& file,
                       std::span<const std::filesystem::path> folders);

// The pixel layouts a screen-cast stream may offer, in memory byte order.
enum class FrameFormat { Bgrx, Rgbx, Bgra, Rgba };

// Copies `height` rows of `stride` bytes from `source` into packed B, G, R, X rows (the layout the
// PNG encoder reads), swapping red and blue where the stream's order differs. Answers false (and
// leaves `out` empty) when the rows would not fit in `source_size` bytes.
bool frame_to_bgrx(FrameFormat format, const std::uint8_t* source, std::size_t source_size,
                   std::size_t stride, std::uint32_t width, std::uint32_t height,
                   std::vector<std::uint8_t>& out);

// A rectangle of a frame, in pixels.
struct FrameRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The part of a `width` x `height` frame that holds the picture, given the crop region the sender
// attached to it (a window's stream is often larger than the window). The region is clipped to
// the frame; an empty region, or one wholly outside, means the whole frame.
FrameRegion frame_picture_region(std::uint32_t width, std::uint32_t height, std::int32_t crop_x,
                                 std::int32_t crop_y, std::uint32_t crop_width,
                                 std::uint32_t crop_height);

// What Pinlo keeps of the user's screen grant: the screen-cast restore token (lets a later capture
// of the same display skip the portal's dialog) and whether a portal screenshot has succeeded.
struct PortalGrant {
  std::string restore_token;
  bool screenshot_granted = false;
  bool held() const { return screenshot_granted || !restore_token.empty(); }
};

// The grant file in Pinlo's data folder.
std::filesystem::path portal_grant_path();

// A missing, unreadable or malformed file is no grant.
PortalGrant load_portal_grant(const std::filesystem::path& file);

// Writes the file atomically, readable by the user only; answers the error text on failure.
std::optional<std::string> save_portal_grant(const std::filesystem::path& file,
                                             const PortalGrant& grant);

}  // namespace pinlo
