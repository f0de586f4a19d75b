#pragma once

#include <vector>

#include "main/result.h"

namespace pinlo {

// The primary monitor (else the first) captured once and encoded as PNG.
Result<std::vector<unsigned char>> capture_primary_display_png();

}  // namespace pinlo
