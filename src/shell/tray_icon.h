#pragma once

#include <cstdint>
#include <span>
#include <string>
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

// What Linux panels draw, derived from the template's coverage (its alpha); its colour is ignored,
// as a template image's is.

// Colours of the outlined glyph: light enough to read on dark panels, its outline dark enough to
// read on light ones.
inline constexpr std::uint8_t kGlyphLight = 0xF5;
inline constexpr std::uint8_t kGlyphOutline = 0x14;

// The glyph in kGlyphLight over a kGlyphOutline outline `outline_width` pixels wide around it
// (inside its holes too), for panels that draw icons as they are. A pixel keeps at least the
// template's coverage; anti-aliased edges stay smooth.
RgbaImage outlined_light_glyph(const RgbaImage& glyph, unsigned outline_width);

// The outline width that shows as about one pixel at panel sizes (16 to 24 pixels).
unsigned panel_outline_width(const RgbaImage& glyph);

// The glyph's coverage in black: the pixel format hosts recolour as a symbolic PNG.
RgbaImage symbolic_mask(const RgbaImage& glyph);

// The glyph's coverage as a symbolic SVG: one rectangle per run of equally covered pixels in a
// row, each filled in one colour that hosts replace with the panel's text colour.
std::string symbolic_svg(const RgbaImage& glyph);

}  // namespace pinlo
