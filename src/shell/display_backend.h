#pragma once

#include <string_view>

namespace pinlo {

// The display server the toolkit talks to, chosen once at start. Services that differ between
// the two pick their implementation from it; nothing else needs to know.
enum class DisplayBackend { X11, Wayland };

// Lets the toolkit run natively on Wayland when WAYLAND_DISPLAY names a compositor (and the
// toolkit was built with Wayland support), on X11 otherwise. Call before the toolkit initialises.
void choose_display_backend();

// The backend of the display the toolkit opened; X11 before that or without a display.
DisplayBackend display_backend();

std::string_view display_backend_name(DisplayBackend backend);

}  // namespace pinlo
