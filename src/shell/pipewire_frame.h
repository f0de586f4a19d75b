#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace pinlo {

struct PipeWireFrame {
  std::vector<std::uint8_t> bgrx;  // packed rows of B, G, R, X
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Connects to the PipeWire remote `fd` (taken over and closed), reads the first frame that node
// `node_id` sends in shared memory (BGRx, RGBx, BGRA or RGBA) and disconnects. Gives up after
// `timeout_ms`.
Result<PipeWireFrame> pipewire_one_frame(int fd, std::uint32_t node_id, unsigned timeout_ms);

}  // namespace pinlo
