#pragma once

#include <atomic>

namespace pinlo {

// Set by the capture commands while they have the overlay hidden for a capture; while it is set,
// overlay triggers are ignored.
inline std::atomic<bool> OVERLAY_HIDDEN_FOR_SCREENSHOT{false};

}  // namespace pinlo
