#pragma once

#include <optional>
#include <string_view>

#include "main/json.h"

namespace pinlo {

struct AppServices;
class WindowShell;

// Sizes the overlay to the logical frame of its monitor and posts its show to the main loop.
// Callable from workers: the window queries go through the shell, the show is posted.
void show_overlay_window(WindowShell& windows);

// The New Annotation flow: capture guard, toggle, permission gate, main window out of the way,
// "overlay-will-show", then the overlay shown. `source` is "frontend", "shortcut" or "tray".
void trigger_overlay(AppServices& services, std::string_view source,
                     const std::optional<Json>& launch);

}  // namespace pinlo
