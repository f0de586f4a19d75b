#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/window_shell.h"

namespace pinlo {

struct AppServices;
class WindowShell;

// Sizes the overlay to the logical frame of its monitor (`on`, else the one under the pointer)
// and posts its show to the main loop. Callable from workers: the window queries go through the
// shell, the show is posted.
void show_overlay_window(WindowShell& windows, std::optional<MonitorInfo> on = std::nullopt);

// The New Annotation flow: capture guard, toggle, permission gate, main window out of the way,
// "overlay-will-show", then the overlay shown. `source` is "frontend", "shortcut", "tray"
// or "action" (an application action from another process).
// When access must be asked for, the request runs through services.run_in_background and the
// rest follows on the main loop once the desktop answered.
void trigger_overlay(AppServices& services, std::string_view source,
                     const std::optional<Json>& launch);
// The steps after an open gate: the main window out of the way, "overlay-will-show", the show.
void open_overlay_after_gate(AppServices& services, const std::optional<Json>& launch);
// Asks for screen access in the background, then opens the overlay or tells the main page why not.
void ask_then_open_overlay(AppServices& services, std::string_view source,
                           const std::optional<Json>& launch);

// The launch record with all six keys, unset ones null; an error detail when a key has the wrong
// type. Other keys are dropped.
Result<Json> normalize_overlay_launch(const std::optional<Json>& launch);

// The commands that move the two windows.
void show_overlay(AppServices& services, const std::optional<Json>& launch);
// Also forgets the still picture the overlay opened on.
void hide_overlay(WindowShell& windows);
// Shows the overlay prepared on a still picture, when one waits for it; the overlay page calls
// it once its first frame holds the picture.
void show_prepared_overlay(WindowShell& windows);
// Suspend and resume run on a worker: the window work is posted to the main thread and waited
// for, and the settle delay after it (120 ms and 48 ms) passes on the worker.
Status suspend_overlay(WindowShell& windows);
Status resume_overlay(WindowShell& windows);
Status hide_main_window(WindowShell& windows);
Status show_home_window(WindowShell& windows);
Status show_session_window(WindowShell& windows);
// Relays the overlay's payload unchanged to the main page as "annotations-saved".
Status finish_annotations(WindowShell& windows, const Json& payload);

// How a screenshot URL of a finish payload is named in the log: "missing_field", "empty",
// "data_png", "data_jpeg", "abs_path" or "other".
std::string_view screenshot_kind(const Json& screenshot_url);

// Monitor scales and positions as the log writes decimals: "2", "1.25", "-0.5".
std::string format_decimal(double value);

}  // namespace pinlo
