#pragma once

#include <string>

#include "base/json.h"

namespace pinlo {

// Whether the global shortcut was claimed at start. Set once by the setup hook.
void set_shortcut_unavailable(std::string reason);

// `get_global_shortcut_status`: {available, reason}, reason null while available.
Json get_global_shortcut_status();

}  // namespace pinlo
