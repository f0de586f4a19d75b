#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace pinlo {

struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom
};

// Decodes the tray icon PNG into 8-bit RGBA: palettes expanded to colour, 16-bit samples reduced
// to 8 bits, grey g -> (g, g, g, 255), grey with alpha -> (g, g, g, a), RGB -> (r, g, b, 255).
// Errors: "Failed to read tray template PNG" (header), "Failed to decode tray template PNG" (data).
Result<RgbaImage> decode_tray_icon(std::span<const std::uint8_t> png);

}  // namespace pinlo
