#pragma once

#include <atomic>

namespace pinlo {

// Set by the capture commands while they have the overlay hidden for a capture; while it is set,
// overlay triggers are ignored.
inline std::atomic<bool> OVERLAY_HIDDEN_FOR_SCREENSHOT{false};

// Set once any Screen Recording request of this run came back granted; lets the overlay gate, the
// annotation-ready check and the live-screen snapshot proceed while the passive check still says
// no. Never reset during the run.
inline std::atomic<bool> SCREEN_RECORDING_GRANTED_THIS_RUN{false};

// Set when the overlay gate starts its automatic repair, or the repair command ends without access;
// the automatic repair runs at most once per run. Never reset during the run.
inline std::atomic<bool> SCREEN_RECORDING_REPAIR_ATTEMPTED_THIS_RUN{false};

}  // namespace pinlo
