#pragma once

namespace pinlo {

// One capture of the primary monitor, reported on the standard streams; returns the exit status.
int run_capture_smoke();

}  // namespace pinlo
