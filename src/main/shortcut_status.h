#pragma once

#include <string>

#include "base/json.h"

namespace pinlo {

// Whether the global shortcut was claimed at start. Set by the setup hook, or later when the
// desktop answers after it. `bind_in_desktop`: no application can claim keys on this desktop, so
// the way to the shortcut is a key bound in the desktop's own settings.
void set_shortcut_unavailable(std::string reason, bool bind_in_desktop = false);

// `get_global_shortcut_status`: {available, reason}, reason null while available; with
// `bind_in_desktop: true` added where the desktop binds keys for applications.
Json get_global_shortcut_status();

}  // namespace pinlo
