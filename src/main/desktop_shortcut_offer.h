#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace pinlo {

class DesktopKeybindings;

// Where Pinlo cannot claim Control-Super-Z itself (a Wayland session, keys another application
// holds), GNOME can bind it for Pinlo: a custom shortcut that runs Pinlo's exported action.
inline constexpr std::string_view kDesktopShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/pinlo-new-annotation/";
inline constexpr std::string_view kDesktopShortcutName = "Pinlo: New Annotation";
inline constexpr std::string_view kDesktopShortcutCommand =
    "gapplication action com.relaynote.desktop new-annotation";
inline constexpr std::string_view kDesktopShortcutBinding = "<Control><Super>z";

// Whether XDG_CURRENT_DESKTOP (a colon-separated list such as "ubuntu:GNOME") names GNOME.
bool is_gnome_desktop(std::string_view current_desktop);

// Whether two accelerator texts name the same keys: modifiers in any order and under any of
// their names ("<Ctrl>", "<Primary>"), letters in either case.
bool same_accelerator(std::string_view left, std::string_view right);

// `get_desktop_shortcut_offer`: {applies, state, takenBy}. It applies on GNOME with its custom
// shortcuts installed while the shortcut is not claimed; state (null unless it applies) is
// "absent", "added" (Pinlo's entry, or one of the person's running Pinlo's action on the same
// keys, is there) or "taken" (another entry uses the keys; takenBy names it).
Result<Json> get_desktop_shortcut_offer(DesktopKeybindings& keybindings,
                                        std::string_view current_desktop, bool shortcut_claimed);

// `add_desktop_shortcut`, run on the person's word: adds Pinlo's entry unless it, or another
// entry on the same keys, is there already. Answers with the state afterwards, as above.
Result<Json> add_desktop_shortcut(DesktopKeybindings& keybindings,
                                  std::string_view current_desktop);

}  // namespace pinlo
